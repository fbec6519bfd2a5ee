// The setup bindings as the page calls them: dialogs, inspection and opening folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/app_harness.h"
#include "fakes/temp_dir.h"

namespace skelda::app {
namespace {

using core::Json;
using testing::TempDir;

// A file name in the coordinate format that the screenshot-file dialog accepts; the test needs it
// only to match, not for its values.
constexpr char kGameShot[] = "2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png";

// Answers every dialog with a prepared choice and records how it was asked.
class FakeDialogs : public platform::Dialogs {
 public:
  // Each call records the title and start folder, with an empty filter for folder dialogs, and
  // returns the prepared answer.
  core::Result<std::string> ChooseFolder(const std::string& title, const std::string& start) override {
    asked.push_back({title, start, ""});
    return answer;
  }
  core::Result<std::string> ChooseFile(const std::string& title, const std::string& start,
                                       const platform::FileFilter& filter) override {
    // The filter is recorded as name=patterns, so a single string comparison checks both.
    asked.push_back({title, start, filter.name + "=" + filter.patterns});
    return answer;
  }
  struct Asked {
    std::string title, start, filter;
  };
  std::vector<Asked> asked;
  // An empty string stands for a cancelled dialog; an error can be set instead to test failures.
  core::Result<std::string> answer = std::string();
};

class AppSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.services.clock = &core::SystemClock();
    app_.services.open_url = [](const std::string&) { return core::Status::Ok(); };
    // Opened folders are collected rather than shown.
    app_.services.open_folder = [this](const std::string& folder) {
      opened_.push_back(folder);
      return core::Status::Ok();
    };
  }
  // Starts the App on a config.json holding `config`.
  void Start(const Json& config, platform::Dialogs* dialogs) {
    // remoteId is added so start-up does not generate and save one.
    Json record = config;
    record["remoteId"] = "AB12";
    dir_.Write("config.json", record.dump());
    // A null dialogs pointer is how the App runs without a window.
    app_.services.dialogs = dialogs;
    app_.Start();
  }

  TempDir dir_;
  TempDir home_;
  TempDir game_;
  // This must come after home_ in the member list because it takes home_'s path. The documents and
  // local-data variables are unset so that default folders come only from that home.
  testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  testing::ScopedEnv documents_env_{"XDG_DOCUMENTS_DIR", nullptr};
  testing::ScopedEnv local_env_{"LOCALAPPDATA", nullptr};
  std::vector<std::string> opened_;
  FakeDialogs dialogs_;
  testing::AppHarness app_{dir_.path()};
};

TEST_F(AppSetupTest, WithoutAWindowEveryDialogAnswersCancelled) {
  // Without a window, each selector returns an empty answer rather than an error.
  Start({{"screenshotDir", game_.path()}}, nullptr);
  for (const char* method : {"SelectScreenshotDirectory", "SelectLogsDirectory", "SelectScreenshotFileDirectory"}) {
    auto answer = app_.Call(method);
    ASSERT_TRUE(answer.ok()) << method;
    EXPECT_EQ(*answer, "") << method;
  }
}

TEST_F(AppSetupTest, FolderDialogsStartInTheConfiguredFolderWhenItExists) {
  dialogs_.answer = std::string("/chosen folder");
  // The screenshot folder exists, but the logs folder does not.
  Start({{"screenshotDir", game_.path()}, {"logsDir", game_.File("gone")}}, &dialogs_);
  EXPECT_EQ(*app_.Call("SelectScreenshotDirectory"), "/chosen folder");
  EXPECT_EQ(*app_.Call("SelectLogsDirectory"), "/chosen folder");
  ASSERT_EQ(dialogs_.asked.size(), 2u);
  EXPECT_EQ(dialogs_.asked[0].title, "Select Screenshot Directory");
  EXPECT_EQ(dialogs_.asked[0].start, game_.path());
  EXPECT_EQ(dialogs_.asked[1].title, "Select Logs Directory");
  // A configured folder that is missing gives an empty start folder.
  EXPECT_EQ(dialogs_.asked[1].start, "");
  dialogs_.answer = core::Error("the portal is gone");
  // A dialog error is passed through unchanged.
  EXPECT_EQ(app_.Call("SelectLogsDirectory").error().message(), "the portal is gone");
}

TEST_F(AppSetupTest, ScreenshotFileDialogAnswersTheFolderOfAGameScreenshot) {
  std::filesystem::create_directories(home_.File("Documents"));
  // A nested folder with a non-ASCII character holds one coordinate-named image; renamed.png has
  // no such name.
  const std::string folder = game_.File("Escape from Tarkov/Scréenshots");
  game_.Write(std::string("Escape from Tarkov/Scréenshots/") + kGameShot, "png");
  game_.Write("renamed.png", "png");
  Start({{"screenshotDir", game_.File("gone")}}, &dialogs_);

  EXPECT_EQ(*app_.Call("SelectScreenshotFileDirectory"), "") << "cancelled";
  ASSERT_EQ(dialogs_.asked.size(), 1u);
  EXPECT_EQ(dialogs_.asked[0].title, "Choose an existing in-raid Tarkov screenshot");
  // The configured folder is gone, so the dialog starts in the Documents folder under home.
  EXPECT_EQ(dialogs_.asked[0].start, home_.File("Documents")) << "the configured folder is missing";
  EXPECT_EQ(dialogs_.asked[0].filter, "Tarkov screenshots=*.png;*.jpg;*.jpeg");

  dialogs_.answer = folder + "/" + kGameShot;
  // Picking a coordinate-named image answers its parent folder, not the file.
  EXPECT_EQ(*app_.Call("SelectScreenshotFileDirectory"), folder);
  dialogs_.answer = game_.File("renamed.png");
  // rfind at position 0 checks only that the message starts with this text.
  EXPECT_EQ(app_.Call("SelectScreenshotFileDirectory").error().message().rfind(
                "that image does not have a supported Tarkov coordinate filename.", 0),
            0u);
}

TEST_F(AppSetupTest, InspectionAndOpeningGoThroughTheConfiguredFolders) {
  Start({{"screenshotDir", game_.path()}, {"logsDir", ""}}, nullptr);
  // Spaces around the path are trimmed before it is inspected.
  auto info = app_.Call("InspectSetupDirectory", Json::array({" " + game_.path() + " ", "screenshots"}));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["path"], game_.path());
  EXPECT_EQ((*info)["valid"], true);
  EXPECT_FALSE(info->contains("problem"));
  EXPECT_EQ(app_.Call("InspectSetupDirectory", Json::array({game_.path(), "videos"})).error().message(),
            "unknown folder type");

  // logsDir is empty, so there is nothing to open yet.
  EXPECT_EQ(app_.Call("OpenSetupDirectory", Json::array({"logs"})).error().message(), "Choose a folder first.");
  EXPECT_EQ(app_.Call("OpenSetupDirectory", Json::array({"videos"})).error().message(), "unknown folder type");
  ASSERT_TRUE(app_.Call("OpenSetupDirectory", Json::array({"screenshots"})).ok());
  // Only the screenshots call reached open_folder.
  EXPECT_EQ(opened_, std::vector<std::string>{game_.path()});
  ASSERT_TRUE(app_.Call("OpenSetupDocuments").ok());
  // Documents is resolved under HOME.
  EXPECT_EQ(opened_.back(), home_.File("Documents"));
}

TEST_F(AppSetupTest, DefaultFolders) {
  Start({{"screenshotDir", ""}}, nullptr);
  // Finding no logs folder gives an empty answer, while finding no screenshot folder is an error.
  EXPECT_EQ(*app_.Call("GetDefaultLogsDir"), "") << "nothing found is not an error";
  EXPECT_EQ(app_.Call("GetDefaultScreenshotDir").error().message().rfind("no existing Tarkov screenshot folder", 0), 0u);
  std::filesystem::create_directories(home_.File("Documents/Escape from Tarkov/Screenshots"));
  // Once the default folder exists under home, it is returned.
  EXPECT_EQ(*app_.Call("GetDefaultScreenshotDir"), home_.File("Documents/Escape from Tarkov/Screenshots"));
  testing::ScopedEnv no_home("HOME", nullptr);
  // With HOME unset, the logs default cannot be resolved and the call fails.
  EXPECT_FALSE(app_.Call("GetDefaultLogsDir").ok());
}

}  // namespace
}  // namespace skelda::app
