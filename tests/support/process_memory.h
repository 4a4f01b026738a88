// The resident size of this test's own process, read from /proc.
#pragma once

#include <fstream>
#include <string>

namespace talmira::testing {

// The resident and peak resident memory of this process, in MiB.
struct Memory {
  double rss = 0;
  double peak = 0;
};

inline Memory memory_now() {
  std::ifstream status("/proc/self/status");
  Memory m;
  std::string key;
  while (status >> key) {
    double kb = 0;
    if (key == "VmRSS:" && status >> kb) m.rss = kb / 1024;
    if (key == "VmHWM:" && status >> kb) m.peak = kb / 1024;
  }
  return m;
}

// Starts the peak anew from what is resident now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace talmira::testing
