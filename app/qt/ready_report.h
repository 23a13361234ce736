#pragma once
// A start-up measurement hook: with TOOLS_USER_REPORT_READY set in the environment, a program
// prints one line on its error output once its window is shown and its first box has the
// keyboard focus, then goes on as usual:
//
//   ready realtime_ns=<CLOCK_REALTIME in ns> peak_rss_kb=<VmHWM so far> cpu_us=<CPU time so far>
//
// scripts/bench.sh reads it to time start-up from the moment it launched the program;
// scripts/startup-profile.sh also reads the CPU time the process has used (all its threads),
// which a busy machine moves less than the elapsed time. Without the variable nothing is printed.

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
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    long peakKb = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            peakKb = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    std::fprintf(stderr, "ready realtime_ns=%lld peak_rss_kb=%ld cpu_us=%lld\n",
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, peakKb,
                 static_cast<long long>(cpu.tv_sec) * 1000000LL + cpu.tv_nsec / 1000);
    std::fflush(stderr);
}

} // namespace app::qt
