/*
 * Formats and writes one timestamped standard-log line per call to standard error.
 */
#include "core/logger.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/timefmt.h"

namespace skelda::core {

void WriteStandardLog(std::string_view message) {
  static std::mutex mutex;
  std::string line = FormatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line.append(message);
  line.push_back('\n');
  // Only the write is under the lock, so concurrent lines never interleave.
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace skelda::core
