// DateApplication and VersionApplication: the build date carried by the version numbers.

#include <langinfo.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "lib_public/erreur.h"
#include "lib_public/lib_public.h"
#include "lib_systeme/lib_systeme.h"

namespace Lib_Systeme {
namespace {

using Lib_Public::RuntimeFault;

// Reads the numeric value of a short text: blanks skipped, an optional sign, then digits; a text
// that starts otherwise reads as 0.
int readNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// The last 4 characters of "0000" followed by the number's decimal text.
std::string fourDigits(int16_t number) {
    const std::string text = "0000" + std::to_string(number);
    return text.substr(text.size() - 4);
}

// Date and time built with carries instead of failures: a month of 0 is December of the year
// before, day 0 the last day of the month before, minute 60 the next hour, hour 24 the next day.
// A result outside the years 100 to 9999 cannot be a date and fails.
Date makeDate(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    const year_month firstOfMonth = std::chrono::year(year) / January + months(month - 1);
    const sys_days dayStart = sys_days(firstOfMonth / 1) + days(day - 1);
    const sys_seconds moment = dayStart + hours(hour) + minutes(minute) + seconds(second);
    const sys_days resultDay = floor<days>(moment);
    const year_month_day ymd(resultDay);
    const hh_mm_ss<seconds> time(moment - resultDay);
    const int resultYear = static_cast<int>(ymd.year());
    if (resultYear < 100 || resultYear > 9999) {
        throw RuntimeFault(Lib_Public::kOverflow, "Overflow");
    }
    return Date{resultYear,
                static_cast<int>(static_cast<unsigned>(ymd.month())),
                static_cast<int>(static_cast<unsigned>(ymd.day())),
                static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count())};
}

bool onlyBlanksFrom(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    return *text == '\0';
}

// The text read with one date format, optionally followed by a time of day "H:MM" or "H:MM:SS".
bool readDateWith(const std::string& text, const char* format, Date& date) {
    std::tm parts{};
    const char* rest = ::strptime(text.c_str(), format, &parts);
    if (rest == nullptr) {
        return false;
    }
    if (!onlyBlanksFrom(rest)) {
        std::tm time{};
        const char* after = ::strptime(rest, " %H:%M:%S", &time);
        if (after == nullptr || !onlyBlanksFrom(after)) {
            time = std::tm{};
            after = ::strptime(rest, " %H:%M", &time);
        }
        if (after == nullptr || !onlyBlanksFrom(after)) {
            return false;
        }
        parts.tm_hour = time.tm_hour;
        parts.tm_min = time.tm_min;
        parts.tm_sec = time.tm_sec;
    }
    // strptime takes 31 February; a date must exist in the calendar, within the years of dates.
    using namespace std::chrono;
    const int year = parts.tm_year + 1900;
    const year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(parts.tm_mon + 1)),
                             day(static_cast<unsigned>(parts.tm_mday))};
    if (!ymd.ok() || year < 100 || year > 9999 || parts.tm_sec > 59) {
        return false;
    }
    date = makeDate(year, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return true;
}

// The text read as a date in the user's regional date format (the current LC_TIME). A format
// that writes the year with two digits still takes a year written with four, as Windows does.
bool readRegionalDate(const std::string& text, Date& date) {
    const char* format = ::nl_langinfo(D_FMT);
    if (format == nullptr || *format == '\0') {
        return false;
    }
    std::string shortYear(format);
    if (readDateWith(text, shortYear.c_str(), date)) {
        return true;
    }
    const std::size_t y = shortYear.find("%y");
    if (y == std::string::npos) {
        return false;
    }
    std::string longYear = shortYear;
    longYear[y + 1] = 'Y';
    return readDateWith(text, longYear.c_str(), date);
}

} // namespace

Date DateApplication() {
    return DateApplication(platform::version_info::current());
}

Date DateApplication(const platform::version_info::VersionInfo& version) {
    using Lib_Public::Trap;
    using Lib_Public::TrapMode;
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Systeme:DateApplication");
    Date result; // the zero date until a result is set
    std::string monthDay;
    std::string hourMinute;
    std::string description;
    Date regional;
    if (trap.test(20, [&] { return version.major >= 2000; })) {
        trap.line(30, [&] { monthDay = fourDigits(version.minor); });
        trap.line(40, [&] { hourMinute = fourDigits(version.revision); });
        trap.line(50, [&] {
            result = makeDate(version.major, readNumber(monthDay.substr(0, 2)), readNumber(monthDay.substr(2, 2)),
                              readNumber(hourMinute.substr(0, 2)), readNumber(hourMinute.substr(2, 2)), 0);
        });
    } else {
        trap.line(70, [&] { description = version.fileDescription; });
        if (trap.test(80, [&] { return readRegionalDate(description, regional); })) {
            trap.line(90, [&] { result = regional; });
        } else {
            trap.line(110, [&] { result = makeDate(2000, 1, 1, 0, 0, 0); });
        }
    }
    return result;
}

std::string VersionApplication() {
    return VersionApplication(platform::version_info::current());
}

std::string VersionApplication(const platform::version_info::VersionInfo& version) {
    using Lib_Public::N2S;
    using Lib_Public::Trap;
    using Lib_Public::TrapMode;
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Systeme:VersionApplication");
    std::string result;
    Date date;
    trap.line(20, [&] { date = DateApplication(version); });
    // Written from the date, so numbers that are no valid date come back in their carried form.
    trap.line(30, [&] {
        result = N2S(date.year, 4, 0, "0") + "." + N2S(date.month, 2, 0, "0") + N2S(date.day, 2, 0, "0") + "." +
                 N2S(date.hour, 2, 0, "0") + N2S(date.minute, 2, 0, "0");
    });
    return result;
}

} // namespace Lib_Systeme
