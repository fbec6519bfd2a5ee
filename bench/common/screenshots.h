// Game screenshots for the benchmarks: names in the game's scheme and writes
// that look like the game's (two writes, then close).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace skelda::bench {

// The game's naming scheme with the shot's index as x.
inline std::string ShotName(int i) {
  char name[96];
  std::snprintf(name, sizeof(name), "2024-05-01[13-45]_%d.00, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png", i);
  return name;
}

// Writes one 64 KiB screenshot in two writes; answers the time its last write ended.
inline std::chrono::steady_clock::time_point WriteShot(const std::string& path) {
  static const std::string half(32 * 1024, 'x');
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // Each half flushed on its own: two writes reach the system, as the game's do.
  if (file == nullptr || std::fwrite(half.data(), 1, half.size(), file) != half.size() || std::fflush(file) != 0 ||
      std::fwrite(half.data(), 1, half.size(), file) != half.size() || std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return std::chrono::steady_clock::now();
}

}  // namespace skelda::bench
