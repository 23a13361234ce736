/*
 * Tests turn version numbers into a build date and version text: the major number is the year, the
 * minor number MMDD and the build number HHMM, with any overflow carried into the next larger
 * field. Below year 2000 the file description is read as a C-locale date instead, and a year the
 * calendar cannot hold gives the 1899-12-30 zero date with an error line and traces. The fixture
 * pins LC_TIME and records traces, so each test can check that none, or exactly the expected ones,
 * were written. A last test checks the system version query against uname.
 */
#include "lib_systeme/lib_systeme.h"

#include "tests/support/trace_recorder.h"
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "lib_public/erreur.h"
#include "platform/sysinfo.h"
#include "platform/version_info.h"

namespace Lib_Systeme {
// Readable failures.
void PrintTo(const Date& d, std::ostream* os) {
    *os << d.year << '-' << d.month << '-' << d.day << ' ' << d.hour << ':' << d.minute << ':' << d.second;
}
} // namespace Lib_Systeme

namespace {

using Lib_Systeme::Date;
using platform::version_info::VersionInfo;

class VersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The regional date format is the C library's current one; pin it for repeatable cases.
        std::setlocale(LC_TIME, "C");
    }
    // Members are built in declaration order, so the recorder exists before traces is bound to its
    // vector.
    test_support::TraceRecorder recorder;
    std::vector<std::string>& traces = recorder.traces;
};

// One case holds the input numbers, the date DateApplication must give and the text
// VersionApplication must give.
struct VersionCase {
    VersionInfo version;
    Date date;
    const char* text;
};

TEST_F(VersionTest, numbersCarryTheBuildDateWithCarries) {
    // For example, {2024, 3299, 0}: month 32 is August 2026 (2 years and 8 months), and day 99
    // counts 98 days on from 1 August (31 + 30 + 31 reaches 1 November, plus 6), giving
    // 2026-11-07.
    const VersionCase cases[] = {
        {{2023, 1230, 1121, ""}, {2023, 12, 30, 11, 21, 0}, "2023.1230.1121"},
        {{2024, 105, 905, ""}, {2024, 1, 5, 9, 5, 0}, "2024.0105.0905"},
        {{2023, 1301, 0, ""}, {2024, 1, 1, 0, 0, 0}, "2024.0101.0000"},    // month 13
        {{2023, 1231, 2400, ""}, {2024, 1, 1, 0, 0, 0}, "2024.0101.0000"}, // hour 24
        {{2024, 0, 0, ""}, {2023, 11, 30, 0, 0, 0}, "2023.1130.0000"},     // month 0, day 0
        {{2024, 100, 0, ""}, {2023, 12, 31, 0, 0, 0}, "2023.1231.0000"},   // day 0 of January
        {{2023, 229, 0, ""}, {2023, 3, 1, 0, 0, 0}, "2023.0301.0000"},     // no 29 February in 2023
        {{2024, 229, 2360, ""}, {2024, 3, 1, 0, 0, 0}, "2024.0301.0000"},  // minute 60 into the next day
        {{2024, 105, 1099, ""}, {2024, 1, 5, 11, 39, 0}, "2024.0105.1139"},
        {{2024, 3299, 0, ""}, {2026, 11, 7, 0, 0, 0}, "2026.1107.0000"},       // month 32, day 99
        {{2000, 102, 0, "12/30/23"}, {2000, 1, 2, 0, 0, 0}, "2000.0102.0000"}, // from 2000 on, no description read
    };
    for (const VersionCase& c : cases) {
        // The text is the date as yyyy.MMdd.HHmm with the seconds dropped, so build 1099 (10:99)
        // shows as 1139.
        EXPECT_EQ(Lib_Systeme::DateApplication(c.version), c.date) << c.text;
        EXPECT_EQ(Lib_Systeme::VersionApplication(c.version), c.text);
    }
    // Valid or carried numbers never raise a fault, so no trace is written.
    EXPECT_TRUE(traces.empty());
}

TEST_F(VersionTest, beforeTwoThousandTheDescriptionIsReadAsARegionalDate) {
    // The C locale writes dates month/day/year.
    const VersionCase cases[] = {
        {{1999, 0, 0, "12/30/23"}, {2023, 12, 30, 0, 0, 0}, "2023.1230.0000"},
        {{1999, 0, 0, "12/30/23 11:21"}, {2023, 12, 30, 11, 21, 0}, "2023.1230.1121"},
        {{1999, 0, 0, " 1/5/98 9:05:30 "}, {1998, 1, 5, 9, 5, 30}, "1998.0105.0905"},
        {{1999, 0, 0, "12/30/2023 11:21"}, {2023, 12, 30, 11, 21, 0}, "2023.1230.1121"}, // four-digit year
        {{1999, 0, 0, "Tools User"}, {2000, 1, 1, 0, 0, 0}, "2000.0101.0000"},
        {{1999, 0, 0, ""}, {2000, 1, 1, 0, 0, 0}, "2000.0101.0000"},
        {{1999, 0, 0, "02/30/23"}, {2000, 1, 1, 0, 0, 0}, "2000.0101.0000"}, // no such day
        {{1999, 0, 0, "12/30/23 25:00"}, {2000, 1, 1, 0, 0, 0}, "2000.0101.0000"},
        {{1999, 0, 0, "12/30/23 build 7"}, {2000, 1, 1, 0, 0, 0}, "2000.0101.0000"},
        {{-1, 0, 0, "Tools User"}, {2000, 1, 1, 0, 0, 0}, "2000.0101.0000"},
    };
    // A description that is empty, not a full date, an impossible day or hour, or followed by
    // extra words, falls back to 2000-01-01, as a negative year does.
    for (const VersionCase& c : cases) {
        EXPECT_EQ(Lib_Systeme::DateApplication(c.version), c.date) << c.version.fileDescription;
        EXPECT_EQ(Lib_Systeme::VersionApplication(c.version), c.text) << c.version.fileDescription;
    }
    EXPECT_TRUE(traces.empty());
}

TEST_F(VersionTest, aYearBeyondTheCalendarLeavesTheZeroDate) {
    const VersionInfo version{10000, 1230, 1121, ""};
    EXPECT_EQ(Lib_Systeme::DateApplication(version), (Date{1899, 12, 30, 0, 0, 0}));
    EXPECT_EQ(Lib_Public::ErreurLigne, 50);
    // VersionApplication formats the zero date it gets back from DateApplication rather than
    // failing itself.
    EXPECT_EQ(Lib_Systeme::VersionApplication(version), "1899.1230.0000");
    // The fault is the callee's: VersionApplication itself goes on undisturbed.
    EXPECT_EQ(traces, (std::vector<std::string>{"Lib_Systeme:DateApplication", "Lib_Systeme:DateApplication"}));
    EXPECT_EQ(Lib_Public::ErreurLigne, 50);
}

TEST_F(VersionTest, builtInNumbersGiveAVersionText) {
    // The argument-free VersionApplication uses these compiled-in numbers, so its text must match
    // the explicit call.
    const VersionInfo built = platform::version_info::current();
    EXPECT_GE(built.major, 2000) << "a build year is configured";
    EXPECT_TRUE(std::regex_match(Lib_Systeme::VersionApplication(), std::regex(R"(\d{4}\.\d{4}\.\d{4})")))
        << Lib_Systeme::VersionApplication();
    EXPECT_EQ(Lib_Systeme::VersionApplication(), Lib_Systeme::VersionApplication(built));
}

// GetVersionExA fills the record only when dwOSVersionInfoSize equals the structure's size. A
// wrong size or a null pointer returns false and leaves dwPlatformId at 0.
TEST(SystemVersion, recordIsFilledOnlyWithItsOwnSize) {
    platform::sysinfo::OSVERSIONINFOA info;
    info.dwOSVersionInfoSize = 100;
    EXPECT_FALSE(platform::sysinfo::GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, 0u);
    EXPECT_FALSE(platform::sysinfo::GetVersionExA(nullptr));

    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(platform::sysinfo::GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, platform::sysinfo::VER_PLATFORM_WIN32_NT);
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    unsigned major = 0;
    unsigned minor = 0;
    // The kernel release starts with major.minor, which must match the reported version numbers.
    ASSERT_EQ(std::sscanf(names.release, "%u.%u", &major, &minor), 2) << names.release;
    EXPECT_EQ(info.dwMajorVersion, major);
    EXPECT_EQ(info.dwMinorVersion, minor);
}

} // namespace
