#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/eventually.h"
#include "fakes/temp_dir.h"

namespace skelda::platform {
namespace {

using testing::TempDir;

// Puts a stand-in xdg-open first on PATH that appends its one argument to a file.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.Write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + bin_.File("opened.txt") + "\"\n");
    chmod(bin_.File("xdg-open").c_str(), 0755);
  }

  // The lines written so far, once `count` of them are there (or when waiting runs out).
  std::vector<std::string> WaitForOpened(std::size_t count) {
    std::vector<std::string> lines;
    testing::Eventually([&] {
      lines.clear();
      std::istringstream in(testing::ReadFile(bin_.File("opened.txt")));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines.size() >= count;
    });
    return lines;
  }

  TempDir bin_;
  testing::ScopedEnv path_{"PATH", (bin_.path() + ":/usr/bin:/bin").c_str()};
};

TEST_F(OpenerTest, RefusedURLsStartNothing) {
  const char* refused[] = {"javascript:alert(1)", "JavaScript:alert(1)", "data:text/html,<b>x</b>",
                           "file:///etc/passwd",  "FILE:///etc/passwd",  "ftp://files.example/x",
                           "http:///path",        "https://",            "https://user@/x",
                           "https://:443/",       "//example.com/",      "example.com",
                           " javascript:alert(1)", "http:example.com",
                           // Not web addresses: the system opener would run or hand them on.
                           "C:\\Windows\\x.exe", "c:/Users/x/run.bat", "mailto:a@example.com",
                           "steam://run/1", "ms-settings:privacy", "vbscript:msgbox", "shell:startup",
                           "skelda://skelda.localhost/", "ws://example.com/", "\\\\server\\share\\x.exe",
                           "search-ms:query=x", "httpx://example.com/"};
  for (const char* url : refused) {
    auto status = OpenBrowserURL(url);
    EXPECT_FALSE(status.ok()) << url;
    if (!status.ok()) {
      EXPECT_EQ(status.error().message().rfind("refusing to open", 0), 0u) << url;
    }
  }
  // One accepted URL afterwards: it must be the only thing the opener ever saw.
  const std::string accepted = "https://webmap.example/map/customs?connection=AB12&name=Grüße und Leerzeichen";
  ASSERT_TRUE(OpenBrowserURL(accepted).ok());
  EXPECT_EQ(WaitForOpened(1), std::vector<std::string>{accepted});
}

TEST_F(OpenerTest, FoldersWithSpacesAndLettersBeyondAsciiOpenAsOneArgument) {
  TempDir dir;
  const std::string folder = dir.File("Escape from Tarkov/Скриншоты é");
  std::filesystem::create_directories(folder);
  dir.Write("shot.png", "x");
  EXPECT_EQ(OpenFolder(dir.File("missing")).error().message(), "the folder does not exist or cannot be accessed");
  EXPECT_EQ(OpenFolder(dir.File("shot.png")).error().message(), "the folder does not exist or cannot be accessed");
  EXPECT_EQ(OpenFolder("relative/folder").error().message(), "the folder does not exist or cannot be accessed");
  ASSERT_TRUE(OpenFolder(folder).ok());
  EXPECT_EQ(WaitForOpened(1), std::vector<std::string>{folder});
}

}  // namespace
}  // namespace skelda::platform
