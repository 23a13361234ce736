#pragma once
// The shared error record, the report hook and the trap that guarded routines arm.
//
// A guarded routine runs each numbered statement through its Trap. In capture-and-continue
// mode a statement that throws is recorded (number, source, description, line, in that
// order), reported to TraceErreur with the routine's location text, and abandoned; the
// routine goes on with its next statement. A failing condition answers true, so the branch it
// guards runs. Skip-silently mode abandons the statement without recording or reporting.
// Nothing escapes a guarded routine.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace Lib_Public {

// The error record: starts at zero and empty, the last captured error wins, never cleared. Written
// by one thread at a time: start-up's thread while it reads the site, then the main thread (the
// join between them hands it over; see app::FrmMainSite).
extern int32_t ErreurNumero;
extern int32_t ErreurLigne;
extern std::string ErreurDescription;
extern std::string ErreurSource;

// The report hook: takes the location text and does nothing with it.
void TraceErreur(std::string location);

// A run-time fault raised on purpose where the original platform fails (a negative length, an
// overflow, an invalid procedure call), with the error number it would carry.
class RuntimeFault : public std::runtime_error {
public:
    RuntimeFault(int32_t number, const std::string& description, std::string source = "ToolsUser")
        : std::runtime_error(description), number_(number), source_(std::move(source)) {}
    int32_t number() const noexcept { return number_; }
    const std::string& source() const noexcept { return source_; }

private:
    int32_t number_;
    std::string source_;
};

// Error numbers carried by the faults the routines raise.
inline constexpr int32_t kInvalidProcedureCall = 5;
inline constexpr int32_t kOverflow = 6;
inline constexpr int32_t kOutOfMemory = 7;
inline constexpr int32_t kSubscriptOutOfRange = 9;
inline constexpr int32_t kTypeMismatch = 13;

enum class TrapMode { CaptureAndContinue, SkipSilently };

class Trap {
public:
    // location: the location text handed to TraceErreur ("Module:Procedure").
    Trap(TrapMode mode, std::string location) : mode_(mode), location_(std::move(location)) {}
    // For a routine whose location text carries a detail known only when the error happens.
    Trap(TrapMode mode, std::function<std::string()> location) : mode_(mode), locationFn_(std::move(location)) {}

    Trap(const Trap&) = delete;
    Trap& operator=(const Trap&) = delete;

    // Runs statement number `lineNumber`; a failure is handled and the statement abandoned.
    // Answers true when the statement completed.
    template <typename Statement> bool line(int32_t lineNumber, Statement&& statement) noexcept {
        try {
            std::forward<Statement>(statement)();
            return true;
        } catch (...) {
            fail(lineNumber);
            return false;
        }
    }

    // Evaluates the condition of a conditional; a failure answers true so that the guarded
    // branch runs.
    template <typename Condition> bool test(int32_t lineNumber, Condition&& condition) noexcept {
        try {
            return static_cast<bool>(std::forward<Condition>(condition)());
        } catch (...) {
            fail(lineNumber);
            return true;
        }
    }

private:
    void fail(int32_t lineNumber) noexcept;

    TrapMode mode_;
    std::string location_;
    std::function<std::string()> locationFn_;
};

// Test seam: observes every call of TraceErreur (the hook itself does nothing).
void SetTraceObserverForTesting(std::function<void(const std::string&)> observer);

} // namespace Lib_Public
