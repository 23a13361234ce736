#pragma once
// For tests of guarded routines: while it lives, the error record starts clean and every report
// to TraceErreur is kept, in order, in `traces`.

#include <string>
#include <vector>

#include "lib_public/erreur.h"

namespace test_support {

class TraceRecorder {
public:
    TraceRecorder() {
        Lib_Public::ErreurNumero = 0;
        Lib_Public::ErreurLigne = 0;
        Lib_Public::ErreurDescription.clear();
        Lib_Public::ErreurSource.clear();
        Lib_Public::SetTraceObserverForTesting([this](const std::string& location) { traces.push_back(location); });
    }
    ~TraceRecorder() { Lib_Public::SetTraceObserverForTesting(nullptr); }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    std::vector<std::string> traces;
};

} // namespace test_support
