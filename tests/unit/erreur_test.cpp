/*
 * Tests the Trap guard from lib_public/erreur.h, which runs each numbered statement through
 * trap.line or trap.test. Under CaptureAndContinue a thrown exception is stored in the
 * Lib_Public::Erreur* globals, the trap's location is reported once to the trace recorder, and the
 * next statement still runs. Under SkipSilently nothing is stored or reported. The fixture's
 * recorder collects the reported locations so each test can compare them.
 */
#include "lib_public/erreur.h"

#include <gtest/gtest.h>

#include "tests/support/trace_recorder.h"

#include <vector>

namespace {

using Lib_Public::Trap;
using Lib_Public::TrapMode;

// Each test gets a fresh recorder, and traces refers to the recorder's own list, so assertions
// read exactly what this test's traps reported.
class ErreurTest : public ::testing::Test {
protected:
    test_support::TraceRecorder recorder;
    std::vector<std::string>& traces = recorder.traces;
};

// A callee guarded by capture-and-continue: line 30 fails, line 40 still runs.
int guardedCallee() {
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Test:Callee");
    int result = 0;
    trap.line(20, [&] { result = 1; });
    trap.line(30, [&] { throw Lib_Public::RuntimeFault(Lib_Public::kOverflow, "Overflow"); });
    trap.line(40, [&] { result += 10; });
    return result;
}

TEST_F(ErreurTest, failingStatementIsRecordedReportedAndSkipped) {
    EXPECT_EQ(guardedCallee(), 11);
    EXPECT_EQ(Lib_Public::ErreurNumero, Lib_Public::kOverflow);
    EXPECT_EQ(Lib_Public::ErreurLigne, 30);
    EXPECT_EQ(Lib_Public::ErreurDescription, "Overflow");
    EXPECT_FALSE(Lib_Public::ErreurSource.empty());
    EXPECT_EQ(traces, std::vector<std::string>{"Lib_Test:Callee"});
}

TEST_F(ErreurTest, secondFailureInOneCallWinsAndReportsTwice) {
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Test:Twice");
    trap.line(20, [] { throw std::out_of_range("first"); });
    trap.line(30, [] { throw Lib_Public::RuntimeFault(Lib_Public::kInvalidProcedureCall, "second"); });
    EXPECT_EQ(Lib_Public::ErreurLigne, 30);
    EXPECT_EQ(Lib_Public::ErreurNumero, Lib_Public::kInvalidProcedureCall);
    EXPECT_EQ(Lib_Public::ErreurDescription, "second");
    EXPECT_EQ(traces, (std::vector<std::string>{"Lib_Test:Twice", "Lib_Test:Twice"}));
}

TEST_F(ErreurTest, failingConditionRunsItsBranch) {
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Test:Condition");
    bool branchRan = false;
    if (trap.test(20, []() -> bool { throw std::runtime_error("bad test"); })) {
        branchRan = true;
    }
    EXPECT_TRUE(branchRan);
    EXPECT_EQ(Lib_Public::ErreurLigne, 20);
}

TEST_F(ErreurTest, failingCalleeLeavesCallerUndisturbed) {
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Test:Caller");
    int got = -1;
    bool after = false;
    trap.line(20, [&] { got = guardedCallee(); });
    trap.line(30, [&] { after = true; });
    EXPECT_EQ(got, 11);
    EXPECT_TRUE(after);
    EXPECT_EQ(Lib_Public::ErreurLigne, 30); // the callee's line
    EXPECT_EQ(traces, std::vector<std::string>{"Lib_Test:Callee"});
}

TEST_F(ErreurTest, skipSilentlyRecordsNothing) {
    Trap trap(TrapMode::SkipSilently, "Frm_Main:Form_Load");
    bool next = false;
    // trap.line answers false when its statement threw, even when the mode records nothing.
    EXPECT_FALSE(trap.line(20, [] { throw std::runtime_error("x"); }));
    trap.line(30, [&] { next = true; });
    EXPECT_TRUE(next);
    EXPECT_EQ(Lib_Public::ErreurNumero, 0);
    EXPECT_EQ(Lib_Public::ErreurLigne, 0);
    EXPECT_TRUE(traces.empty());
}

TEST_F(ErreurTest, locationWithDetailIsBuiltAtTheMomentOfTheError) {
    // The location is built by a function called only when an error happens, so it shows value as
    // it is then (5), not as it was when the trap was made (-5).
    double value = -5;
    Trap trap(TrapMode::CaptureAndContinue,
              [&] { return "Lib_Test:Detail (Value: " + std::to_string(int(value)) + ")"; });
    value = 5;
    trap.line(20, [] { throw std::runtime_error("x"); });
    EXPECT_EQ(traces, std::vector<std::string>{"Lib_Test:Detail (Value: 5)"});
}

} // namespace
