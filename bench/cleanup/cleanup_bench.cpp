// Screenshot cleanup pass against `find -delete`.
//
//   cleanup_bench [files=10000] [runs=5]
//
// Fills a temporary folder with `files` files, half of them game screenshots
// (deletable) and half other files, then times one cleanup pass over it. The
// baseline fills the same folder again and times `find -maxdepth 1 -type f
// -regextype posix-extended -iregex ... -delete` with the same name forms.
// Runs alternate; prints the median of each and their ratio, and exits 1 when
// either leaves a screenshot behind or deletes another file.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/screenshots.h"
#include "screenshotcleanup/cleanup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The deletable name forms in POSIX extended syntax, matched against find's whole path.
constexpr const char* kFindPattern =
    ".*/([0-9]{4}-[0-9]{2}-[0-9]{2}\\[[0-9]{2}-[0-9]{2}\\]_.+ \\([0-9]+\\)"
    "|EscapeFromTarkov_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}(_.+)?"
    "|screenshot_-?[0-9]+(\\.[0-9]+)?x-?[0-9]+(\\.[0-9]+)?r-?[0-9]+(\\.[0-9]+)?"
    "|tarkov_[A-Za-z0-9_]+_[0-9]{4}_-?[0-9]+(\\.[0-9]+)?_-?[0-9]+(\\.[0-9]+)?_-?[0-9]+(\\.[0-9]+)?)"
    "\\.(png|jpg|jpeg)";

void Fill(const std::string& dir, int files) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    std::string name = i % 2 == 0 ? skelda::bench::ShotName(i) : "notes-" + std::to_string(i) + ".txt";
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr || std::fputs("0123456789abcdef", f) < 0) {
      std::perror(name.c_str());
      std::exit(1);
    }
    std::fclose(f);
  }
}

// Screenshots left and other files gone: both must be zero after a pass.
std::pair<int, int> Check(const std::string& dir, int files) {
  int shots_left = 0, others = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (skelda::screenshotcleanup::IsDeletableName(entry.path().filename().string())) {
      ++shots_left;
    } else {
      ++others;
    }
  }
  return {shots_left, files / 2 - others};
}

double PassMs(const std::string& dir) {
  auto start = Clock::now();
  auto folder = skelda::screenshotcleanup::OpenDirectory(dir);
  if (!folder.ok()) {
    std::fprintf(stderr, "%s\n", folder.error().message().c_str());
    std::exit(1);
  }
  auto cancel = skelda::core::Context::Create();
  auto pass = skelda::screenshotcleanup::Clean(cancel, **folder, std::chrono::system_clock::now() + std::chrono::hours(1));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!pass.error.ok()) {
    std::fprintf(stderr, "%s\n", pass.error.error().message().c_str());
    std::exit(1);
  }
  return ms;
}

double FindMs(const std::string& dir) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("find", "find", dir.c_str(), "-maxdepth", "1", "-type", "f", "-regextype", "posix-extended", "-iregex",
           kFindPattern, "-delete", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  char pattern[] = "/tmp/skelda-cleanup-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  const std::string dir = root + "/Screenshots";
  std::vector<double> pass_ms, find_ms;
  int faults = 0;
  for (int run = 0; run < runs; ++run) {
    Fill(dir, files);
    find_ms.push_back(FindMs(dir));
    auto [find_left, find_wrong] = Check(dir, files);
    Fill(dir, files);
    pass_ms.push_back(PassMs(dir));
    auto [pass_left, pass_wrong] = Check(dir, files);
    faults += find_left + find_wrong + pass_left + pass_wrong;
  }
  fs::remove_all(root);
  const double pass = Median(pass_ms), baseline = Median(find_ms);
  std::printf("files %d (half deletable), runs %d\n", files, runs);
  std::printf("cleanup pass   median %.2f ms (%.2f us per file)\n", pass, pass * 1000 / files);
  std::printf("find -delete   median %.2f ms (%.2f us per file)\n", baseline, baseline * 1000 / files);
  std::printf("ratio pass/find %.2f\n", pass / baseline);
  if (faults != 0) std::printf("FAULT: %d files left behind or wrongly deleted\n", faults);
  return faults == 0 ? 0 : 1;
}
