// The benchmarks' reading of their own memory: one line of
// /proc/self/status, in kB ("VmRSS" resident, "VmHWM" its peak, "RssAnon"
// the heap, "RssFile" mapped files and code); 0 when the line is missing.
// And the machine's load over the last minute, reported beside figures
// taken on a shared machine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace qv::bench {

inline int64_t proc_status_kb(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      return std::atoll(line.c_str() + key.size() + 1);
    }
  }
  return 0;
}

inline double load_average() {
  std::ifstream f("/proc/loadavg");
  double load1 = 0;
  f >> load1;
  return load1;
}

}  // namespace qv::bench
