#pragma once
// A start-up measurement hook: with TOOLS_USER_REPORT_READY set in the environment, a program
// prints one line on its error output once its window is shown and its first box has the
// keyboard focus, then goes on as usual:
//
//   ready realtime_ns=<CLOCK_REALTIME in ns> peak_rss_kb=<VmHWM so far>
//
// scripts/bench.sh reads it to time start-up from the moment it launched the program. Without
// the variable nothing is printed.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace app::qt {

inline bool readyReportWanted() {
    const char* value = std::getenv("TOOLS_USER_REPORT_READY");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

inline void reportReady() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long peakKb = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            peakKb = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    std::fprintf(stderr, "ready realtime_ns=%lld peak_rss_kb=%ld\n",
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, peakKb);
    std::fflush(stderr);
}

} // namespace app::qt
