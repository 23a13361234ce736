#include "lib_public/lib_public.h"

#include <gtest/gtest.h>

#include "tests/support/trace_recorder.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct N2SCase {
    const char* name;
    double value;
    int16_t width;
    int16_t decimals;
    const char* fill;
    const char* expected;
};

// Cases without a failure: the error record must stay untouched.
const N2SCase kCases[] = {
    {"year", 2023, 4, 0, "0", "2023"},
    {"monthPadded", 7, 2, 0, "0", "07"},
    {"digitsLostOnTheLeft", 123, 2, 0, " ", "23"},
    {"negativeSignInSpace", -5, 4, 0, " ", "  -5"},
    {"negativeSignReplacesZero", -5, 4, 0, "0", "-005"},
    {"negativeNoRoomWidens", -1234, 4, 0, " ", "-1234"},
    {"oneDecimal", 8, 6, 1, " ", "   8.0"},
    {"twoDecimals", 12, 7, 2, " ", "  12.00"},
    {"zeroBeforePoint", 0.5, 5, 1, " ", "  0.5"},
    {"negativeBelowOne", -0.5, 5, 1, " ", " -0.5"},
    {"zeroTwoDecimals", 0, 6, 2, " ", "  0.00"},
    {"zeroFilledWithZeros", 0, 5, 2, "0", "00.00"},
    {"negativeZeroFilled", -0.5, 4, 1, "0", "-0.5"},
    {"onlyPointAndDecimal", 3, 2, 1, " ", ".0"},
    {"emptyFillIsSpace", 0, 3, 0, "", "  0"},
    {"onlyFirstFillCharacter", 5, 4, 0, "xyz", "xxx5"},
    {"negativeRoundedToZeroKeepsSign", -0.2, 3, 0, " ", " -0"},
    {"minusZeroIsNotNegative", -0.0, 3, 0, " ", "  0"},
    {"widthZero", 42, 0, 0, " ", ""},
    {"multiByteFill", 5, 4, 0, "é", "ééé5"},
    {"halfToEven", 2.5, 3, 0, " ", "  2"},
    {"halfToEvenUp", 3.5, 3, 0, " ", "  4"},
    {"decimalsExact", 1.15, 6, 2, " ", "  1.15"},
    {"threeDecimalsKeepWhole", 8, 6, 3, " ", " 8.000"},
    {"cappedAt32Bits", 3e9, 10, 0, " ", "2147483647"},
    {"starFillKeepsSignificantDigit", 1.5, 6, 2, "*", "**1.50"},
    {"starFillZeroBeforePoint", 0.5, 5, 1, "*", "**0.5"},
};

void PrintTo(const N2SCase& c, std::ostream* os) {
    *os << c.name;
}

// Records every report and starts from a clean error record.
template <typename Case> class Recording : public ::testing::TestWithParam<Case> {
protected:
    test_support::TraceRecorder recorder;
    std::vector<std::string>& traces = recorder.traces;
};

using N2STest = Recording<N2SCase>;

TEST_P(N2STest, formatsWithoutFailure) {
    const N2SCase& c = GetParam();
    EXPECT_EQ(Lib_Public::N2S(c.value, c.width, c.decimals, c.fill), c.expected);
    EXPECT_TRUE(this->traces.empty());
    EXPECT_EQ(Lib_Public::ErreurNumero, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, N2STest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    double value;
    int16_t width;
    int16_t decimals;
    const char* fill;
    const char* expected;
    int32_t number;       // error number of the last failure
    int32_t line;         // line of the last failure
    const char* location; // location text of every failure
    size_t failures;
};

// Each failure abandons its step only: the steps after it still run.
const FailureCase kFailures[] = {
    // The factor overflows and stays 0: the value is written as zero, point placed as usual.
    {"tenDecimals", 7, 13, 10, " ", " 0.0000000000", Lib_Public::kOverflow, 40, "Lib_Public:N2S (Value: 7)", 1},
    // The factor is 0 and the point step fails on a negative length: zero without a point.
    {"negativeDecimals", 7, 4, -1, " ", "   0", Lib_Public::kInvalidProcedureCall, 100, "Lib_Public:N2S (Value: 7)", 1},
    // Too narrow for the point: the digits stay without one.
    {"widthBelowDecimalsPlusOne", 5, 1, 1, " ", "0", Lib_Public::kInvalidProcedureCall, 100,
     "Lib_Public:N2S (Value: 5)", 1},
    // A negative width never builds the field; the minus step then fails on the empty text too.
    // Width 0 gives the empty text; for a negative value the sign then finds no character to take.
    {"widthZeroNegative", -42, 0, 0, " ", "", Lib_Public::kInvalidProcedureCall, 210, "Lib_Public:N2S (Value: 42)", 1},
    {"negativeWidth", 5, -1, 0, " ", "", Lib_Public::kInvalidProcedureCall, 80, "Lib_Public:N2S (Value: 5)", 1},
    {"negativeWidthNegativeValue", -2.5, -3, 0, " ", "", Lib_Public::kInvalidProcedureCall, 210,
     "Lib_Public:N2S (Value: 2.5)", 2},
    // The product leaves the double range: reported, kept as infinite, capped to 32 bits.
    {"productOverflow", 1e300, 20, 9, " ", "         2.147483647", Lib_Public::kOverflow, 50,
     "Lib_Public:N2S (Value: 1e+300)", 1},
    // Not a number cannot become a whole number: it is written as zero.
    {"notANumber", std::numeric_limits<double>::quiet_NaN(), 3, 0, " ", "  0", Lib_Public::kOverflow, 70,
     "Lib_Public:N2S (Value: nan)", 1},
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

using N2SFailure = Recording<FailureCase>;

TEST_P(N2SFailure, capturesAndGoesOn) {
    const FailureCase& c = GetParam();
    EXPECT_EQ(Lib_Public::N2S(c.value, c.width, c.decimals, c.fill), c.expected);
    EXPECT_EQ(Lib_Public::ErreurNumero, c.number);
    EXPECT_EQ(Lib_Public::ErreurLigne, c.line);
    ASSERT_EQ(this->traces.size(), c.failures);
    for (const std::string& trace : this->traces) {
        EXPECT_EQ(trace, c.location);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, N2SFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
