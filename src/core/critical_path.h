// CriticalPath: marks the calling thread as on a path where latency counts (a
// screenshot on its way to the web map). Work that would wake another thread
// and can wait a moment — the application log's batch timer — is handed to
// AfterCriticalPath, which holds it until the outermost CriticalPath on the
// thread ends and runs it then, on that thread, in the order it was handed in.
// Off a critical path AfterCriticalPath runs the work at once.
//
// The state is per thread, so no locking is involved. Deferred work must not
// throw; an exception it throws is dropped.
#pragma once

#include <functional>

namespace skelda::core {

class CriticalPath {
 public:
  CriticalPath();
  ~CriticalPath();
  CriticalPath(const CriticalPath&) = delete;
  CriticalPath& operator=(const CriticalPath&) = delete;
};

void AfterCriticalPath(std::function<void()> work);

}  // namespace skelda::core
