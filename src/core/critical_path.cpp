#include "core/critical_path.h"

#include <vector>

namespace skelda::core {

namespace {

struct ThreadPath {
  int depth = 0;
  std::vector<std::function<void()>> held;
};

thread_local ThreadPath this_thread_path;

}  // namespace

CriticalPath::CriticalPath() { ++this_thread_path.depth; }

CriticalPath::~CriticalPath() {
  if (--this_thread_path.depth > 0) return;
  // Work may hand in more work; it runs at once, the path being over.
  std::vector<std::function<void()>> held;
  held.swap(this_thread_path.held);
  for (auto& work : held) {
    try {
      work();
    } catch (...) {
    }
  }
}

void AfterCriticalPath(std::function<void()> work) {
  if (this_thread_path.depth > 0) {
    this_thread_path.held.push_back(std::move(work));
    return;
  }
  work();
}

}  // namespace skelda::core
