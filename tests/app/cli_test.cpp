#include "app/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/data_dir.h"
#include "fakes/fake_file_system.h"
#include "fakes/temp_dir.h"

namespace skelda::app {
namespace {

TEST(ParseFlagsTest, AcceptsBothDashFormsAndStopsAtFirstArgument) {
  auto r = ParseFlags({"--config=/a/b.json", "-map-window", "-remote-id", "AB12", "stop", "-map-name", "woods"});
  ASSERT_EQ(r.kind, ParseOutcome::Kind::kRun);
  EXPECT_EQ(r.flags.config, "/a/b.json");
  EXPECT_TRUE(r.flags.map_window);
  EXPECT_EQ(r.flags.remote_id, "AB12");
  EXPECT_EQ(r.flags.map_name, "customs");  // after the first non-flag nothing is parsed

  auto b = ParseFlags({"-map-window=false", "-headless", "--ui-listen", "127.0.0.1:0"});
  ASSERT_EQ(b.kind, ParseOutcome::Kind::kRun);
  EXPECT_FALSE(b.flags.map_window);
  EXPECT_TRUE(b.flags.headless);
  EXPECT_EQ(b.flags.ui_listen, "127.0.0.1:0");
}

TEST(ParseFlagsTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    const char* message;
  } cases[] = {
      {{"-bogus"}, ParseOutcome::Kind::kError, "flag provided but not defined: -bogus"},
      {{"--config"}, ParseOutcome::Kind::kError, "flag needs an argument: -config"},
      {{"-map-window=maybe"}, ParseOutcome::Kind::kError, "invalid boolean value \"maybe\" for -map-window"},
      {{"---x"}, ParseOutcome::Kind::kError, "bad flag syntax: ---x"},
      {{"-h"}, ParseOutcome::Kind::kHelp, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags(c.args);
    EXPECT_EQ(r.kind, c.kind) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_NE(UsageText().find("  -config string\n    \tPath to configuration file\n"), std::string::npos);
  EXPECT_NE(UsageText().find("(default \"customs\")"), std::string::npos);
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  testing::TempDir work_;
  testing::TempDir xdg_;
  testing::ScopedEnv env_{"XDG_CONFIG_HOME", xdg_.path().c_str()};
  std::filesystem::path old_cwd_;
};

TEST_F(DataDirTest, ConfigFlagGivesItsFolderWithoutMigrating) {
  work_.Write("config.json", "{}");
  EXPECT_EQ(ResolveDataDir("/some/where/other.json"), "/some/where");
  EXPECT_EQ(ResolveDataDir("other.json"), ".");
  EXPECT_TRUE(std::filesystem::exists(work_.File("config.json")));
  EXPECT_EQ(ConfigFilePath(""), "config.json");
}

TEST_F(DataDirTest, MovesWorkingDirectoryConfigOnlyWhenTheDataDirHasNone) {
  work_.Write("config.json", R"({"remoteId":"MOVE"})");
  EXPECT_EQ(ResolveDataDir(""), xdg_.path() + "/Skelda");
  EXPECT_FALSE(std::filesystem::exists(work_.File("config.json")));
  EXPECT_EQ(xdg_.Read("Skelda/config.json"), R"({"remoteId":"MOVE"})");

  work_.Write("config.json", R"({"remoteId":"STAY"})");
  EXPECT_EQ(ResolveDataDir(""), xdg_.path() + "/Skelda");
  EXPECT_EQ(work_.Read("config.json"), R"({"remoteId":"STAY"})");
  EXPECT_EQ(xdg_.Read("Skelda/config.json"), R"({"remoteId":"MOVE"})");
}

TEST_F(DataDirTest, FailuresKeepTheWorkingDirectoryConfig) {
  work_.Write("config.json", R"({"remoteId":"KEEP"})");
  testing::FakeFileSystem cannot_write;
  cannot_write.write_error = core::Error("disk full");
  EXPECT_EQ(ResolveDataDir("", cannot_write), xdg_.path() + "/Skelda");
  EXPECT_EQ(work_.Read("config.json"), R"({"remoteId":"KEEP"})");  // not removed when not copied
  EXPECT_FALSE(std::filesystem::exists(xdg_.File("Skelda/config.json")));

  testing::FakeFileSystem cannot_create;
  cannot_create.create_error = core::Error("mkdir: permission denied");
  EXPECT_EQ(ResolveDataDir("", cannot_create), "");
  EXPECT_EQ(work_.Read("config.json"), R"({"remoteId":"KEEP"})");
}

}  // namespace
}  // namespace skelda::app
