// Figures shared by the benchmarks: a steady-clock stamp that can travel in a
// message, and the percentile of a set of samples.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace skelda::bench {

// Microseconds on the steady clock; comparable between threads of one process.
inline double NowMicros() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The sample at quantile `q` (0.5 for the median) of a non-empty set.
inline double Percentile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
}

}  // namespace skelda::bench
