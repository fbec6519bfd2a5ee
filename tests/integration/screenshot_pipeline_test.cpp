// What becomes of a screenshot whose name was read while it was being written.
#include "integration/screenshot_pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "fakes/recording_logger.h"
#include "fakes/temp_dir.h"

namespace skelda::integration {
namespace {

using namespace std::chrono_literals;

class ScreenshotPipelineTest : public ::testing::Test {
 protected:
  ScreenshotPipelineTest()
      : detector_(clock_),
        pipeline_({detector_, maps::GameCatalogue(), state_, logger_, clock_, platform::DefaultFileSystem()},
                  core::Duration::zero(), 0, [this](const position::PositionData& position) {
                    sent_.push_back(position);
                    return core::Status::Ok();
                  }) {
    std::filesystem::create_directories(std::filesystem::path(dir_.path()) / "woods");
  }

  // A screenshot in the folder "woods", written and quiet.
  monitor::FileInfo Shot(const std::string& name) {
    const std::string path = dir_.path() + "/woods/" + name;
    std::ofstream(path, std::ios::binary) << "png";
    return monitor::FileInfo{path, path, 3, clock_.Now(), "create", clock_.Now()};
  }

  core::FakeClock clock_;
  position::Detector detector_;
  MapState state_;
  testing::RecordingLogger logger_;
  testing::TempDir dir_;
  std::vector<position::PositionData> sent_;
  ScreenshotPipeline pipeline_;
};

TEST_F(ScreenshotPipelineTest, ANameReadAheadGivesWhatReadingItThenGivesStampedWhenHandled) {
  constexpr char kGame[] = "2024-05-01[13-45]_1.50, 2.25, -3.75_0.0, 0.70711, 0.0, 0.70711 (0).png";
  constexpr char kNoPosition[] = "2024-05-01[13-45]_x, y, z_0.0, 0.0, 0.0, 1.0 (0).png";
  for (const char* name : {kGame, kNoPosition}) {
    SCOPED_TRACE(name);
    // Read when handled only.
    sent_.clear();
    const auto direct = pipeline_.Handle(Shot(name));
    const std::vector<position::PositionData> sent_direct = sent_;

    // Read ahead, handled two seconds later; unrelated names read in between
    // push nothing out of what is kept.
    sent_.clear();
    const auto file = Shot(name);
    pipeline_.Prepare(file.filepath);
    pipeline_.Prepare(dir_.path() + "/woods/other.png");
    clock_.Advance(2s);
    const auto ahead = pipeline_.Handle(file);

    ASSERT_TRUE(direct.has_value() && ahead.has_value());
    EXPECT_EQ(ahead->success, direct->success);
    EXPECT_EQ(ahead->reason, direct->reason);
    ASSERT_EQ(sent_.size(), sent_direct.size());
    if (sent_.empty()) continue;
    EXPECT_EQ(sent_[0].x, 1.5);
    EXPECT_EQ(sent_[0].y, 2.25);
    EXPECT_EQ(sent_[0].z, -3.75);
    EXPECT_EQ(sent_[0].rotation, sent_direct[0].rotation);
    EXPECT_EQ(sent_[0].map, sent_direct[0].map);
    EXPECT_EQ(sent_[0].source, sent_direct[0].source);
    EXPECT_EQ(sent_[0].timestamp, clock_.Now());  // not when it was read ahead
    EXPECT_FALSE(std::filesystem::exists(file.filepath));
  }
}

}  // namespace
}  // namespace skelda::integration
