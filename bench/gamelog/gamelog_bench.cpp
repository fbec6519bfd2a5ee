// The game log watcher's initial read of one large application log.
//
//   gamelog_bench generate <file> <mebibytes>   writes a realistic application log (CRLF)
//   gamelog_bench read <logs folder>            starts a watcher on the folder, which reads
//                                               the newest session's logs once, and reports
//                                               bytes, seconds, throughput and memory
// run.sh puts both together with the grep baseline.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/logger.h"
#include "game/watcher.h"

namespace {

using namespace skelda;

// Resident memory now, from /proc/self/status, in KiB.
long CurrentRssKib() {
  // Scans for the line that starts with "VmRSS:"; std::stol skips the blanks after the colon and
  // stops at the " kB" unit. Answers 0 when the file cannot be read or has no such line.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// On Linux ru_maxrss is in KiB and is the process's peak since it started, so it also covers the
// folder walk and anything before the watcher. If getrusage fails, the zero-initialised struct
// makes this 0.
long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Builds lines in memory and writes them in chunks of about 1 MiB. The loop stops only once
// `written` reaches the target, so the file can run past it by up to one line plus a dump. Answers
// 0 on success and 1 when the stream failed.
int Generate(const std::string& path, std::uint64_t mebibytes) {
  std::ofstream out(path, std::ios::binary);
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  const char* noise[] = {
      "Info|application|Camera.main is null, using fallback",
      "Debug|application|Loading bundle assets/content/items/equipment/rig_bearing_fast/item_equipment_rig.bundle took 12 ms",
      "Info|application|BackendState: Connected; ping 34 ms; queue 0",
      "Warn|application|The referenced script (Unknown) on this Behaviour is missing!",
      "Debug|application|GC.Collect() 3 generations, heap 1843 MB, allocated 12 MB since last",
      "Info|application|Assets: ResourceKey{ path: assets/commonassets/physics/physicsmaterials.bundle } loaded from cache",
      "Info|application|NetworkGameSession: RTT 41ms, loss 0.0%, bytes in 18344, bytes out 5231",
  };
  const char* rare[] = {
      "Info|application|SelectProfile ProfileId:64f1c2a9e8b7d6c5b4a39281 AccountId:7654321",
      "Info|application|Session mode: Regular",
      "Info|application|LocationLoaded:bigmap, Ping:31",
      "Debug|application|TRACE-NetworkGameCreate profileStatus: 'Profileid: 64f1c2a9e8b7d6c5b4a39281, Status: Busy, "
      "RaidMode: Online, Ip: 10.0.0.5, Port: 17000, Location: bigmap, Sid: 2b9f_bigmap_01, shortId: K7Q2ZX'",
      "Info|application|GameStarted:0.000",
      "Info|application|matching with group of 1",
  };
  // Fixed seed: the same size always yields the same file.
  std::uint64_t state = 42;
  const std::uint64_t target = mebibytes << 20;
  std::uint64_t written = 0;
  std::uint64_t line_number = 0;
  std::string buffer;
  while (written < target) {
    // 64-bit linear congruential step; unsigned overflow wraps by definition. The noise line is
    // picked from the high bits (>> 33) rather than the low ones.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t ms = line_number * 37;
    std::string line = fmt::format("2025-01-05 {:02}:{:02}:{:02}.{:03} +01:00|0.16.0.2.34510|", 20 + (ms / 3600000) % 4,
                                   (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
    if (line_number % 5000 == 4999) {
      line += rare[(line_number / 5000) % std::size(rare)];
    } else {
      line += noise[(state >> 33) % std::size(noise)];
    }
    line += "\r\n";
    if (line_number % 20000 == 19999) {  // an occasional multi-line dump, as the game writes them
      line += "{\r\n  \"Host\": \"prod.escapefromtarkov.com\",\r\n  \"Retries\": 3\r\n}\r\n";
    }
    buffer += line;
    // Counts the dump too, because it was appended to `line`.
    written += line.size();
    ++line_number;
    if (buffer.size() > (1 << 20)) {
      out << buffer;
      buffer.clear();
    }
  }
  out << buffer;
  return out ? 0 : 1;
}

// The byte count covers every regular file under the folder, at any depth. The timer brackets only
// Start(), and Stop() runs before the status is checked, so the watcher is stopped on failure as
// well.
int Read(const std::string& logs_folder) {
  core::NullLogger logger;  // the application drops debug lines unless debug logging is on
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs_folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  // Taken before the watcher exists, as a baseline for the peak.
  const long start_rss = CurrentRssKib();
  auto watcher = game::NewWatcher(logger);
  watcher->SetLogsPath(logs_folder);
  const auto started = std::chrono::steady_clock::now();
  auto status = watcher->Start();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  watcher->Stop();
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  const long peak_rss = PeakRssKib();
  // Throughput is bytes / 1048576 / seconds.
  std::printf("bytes=%llu seconds=%.4f mib_per_s=%.1f start_rss_kib=%ld peak_rss_kib=%ld profile=%s\n",
              static_cast<unsigned long long>(bytes), seconds, bytes / 1048576.0 / seconds, start_rss, peak_rss,
              watcher->GetProfile().id.c_str());
  return 0;
}

}  // namespace

// Wrong mode or argument count answers 2; generate and read answer their own 0 or 1.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return Generate(argv[2], std::stoull(argv[3]));
  if (mode == "read" && argc == 3) return Read(argv[2]);
  std::fprintf(stderr, "usage: gamelog_bench generate <file> <mebibytes> | read <logs folder>\n");
  return 2;
}
