// N2S: a number written right-aligned in a field of fixed width.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "lib_public/lib_public.h"
#include "platform/ansi.h"

namespace Lib_Public {
namespace {

constexpr double kLongMax = 2147483647.0;

// The general decimal text of a number for the location text: the shortest form that reads back
// as the same double, with "." whatever the locale.
std::string generalText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("?");
}

// A 16-bit sum that fails as the original arithmetic does when it leaves the 16-bit range.
int16_t checked16(int32_t value) {
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max()) {
        throw RuntimeFault(kOverflow, "Overflow");
    }
    return static_cast<int16_t>(value);
}

bool isBlank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r';
}

// Reads a text as a number: blanks are skipped, digits and the first point are read, and the
// reading stops at the first other character. Leading characters equal to `skip` (a fill that is
// neither a blank nor a digit) stand for nothing and are passed over as well.
double readNumber(std::u32string_view text, char32_t skip = U' ') {
    std::size_t i = 0;
    while (i < text.size() && (isBlank(text[i]) || text[i] == skip)) {
        ++i;
    }
    double number = 0.0;
    double scale = 0.0; // 0 while before the point
    for (; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (isBlank(c)) {
            continue;
        }
        if (c >= U'0' && c <= U'9') {
            const double digit = static_cast<double>(c - U'0');
            if (scale == 0.0) {
                number = number * 10.0 + digit;
            } else {
                number += digit * scale;
                scale /= 10.0;
            }
        } else if (c == U'.' && scale == 0.0) {
            scale = 0.1;
        } else {
            break;
        }
    }
    return number;
}

// Right(text, n): fails on a negative length.
std::u32string right(const std::u32string& text, int32_t n) {
    if (n < 0) {
        throw RuntimeFault(kInvalidProcedureCall, "Invalid procedure call or argument");
    }
    return static_cast<std::size_t>(n) >= text.size() ? text : text.substr(text.size() - static_cast<std::size_t>(n));
}

// Mid(text, start, n) with start counted from 1: fails on a negative length.
std::u32string mid(const std::u32string& text, int32_t start, int32_t n) {
    if (start < 1 || n < 0) {
        throw RuntimeFault(kInvalidProcedureCall, "Invalid procedure call or argument");
    }
    const auto from = static_cast<std::size_t>(start - 1);
    return from >= text.size() ? std::u32string() : text.substr(from, static_cast<std::size_t>(n));
}

// The statement form Mid(text, position, 1) = c: fails outside the text.
void replaceAt(std::u32string& text, std::size_t position, char32_t c) {
    if (position < 1 || position > text.size()) {
        throw RuntimeFault(kInvalidProcedureCall, "Invalid procedure call or argument");
    }
    text[position - 1] = c;
}

} // namespace

std::string N2S(double value, int16_t width, int16_t decimals, std::string fill) {
    // The location text carries the value as it stands when the failure happens: the magnitude
    // once the sign has been taken off.
    Trap trap(TrapMode::CaptureAndContinue,
              std::function<std::string()>([&value] { return "Lib_Public:N2S (Value: " + generalText(value) + ")"; }));
    bool negative = false;
    char32_t fillChar = U' ';
    int32_t factor = 0;
    double product = 0.0;
    int32_t whole = 0;
    std::u32string text;
    std::size_t point = 0;

    // Minus zero compares equal to zero, so it is not negative.
    trap.line(20, [&] {
        if (value < 0) {
            negative = true;
            value = -value;
        }
    });
    trap.line(30, [&] {
        const std::u32string chars = platform::ansi::decode(fill);
        fillChar = chars.empty() ? U' ' : chars.front();
    });
    // Ten to the power decimals as a 32-bit integer: 10 or more decimals overflow (the factor
    // stays 0), a negative count gives a power below one that rounds to 0.
    trap.line(40, [&] {
        const double power = std::pow(10.0, static_cast<double>(decimals));
        if (power > kLongMax) {
            throw RuntimeFault(kOverflow, "Overflow");
        }
        factor = static_cast<int32_t>(std::nearbyint(power));
    });
    // A product beyond the double range is kept as infinite and reported; the cap below brings it
    // back into 32 bits.
    trap.line(50, [&] {
        product = value * static_cast<double>(factor);
        if (std::isinf(product)) {
            throw RuntimeFault(kOverflow, "Overflow");
        }
    });
    trap.line(60, [&] {
        if (product > kLongMax) {
            product = kLongMax;
        }
    });
    // Rounding rule: the product itself goes to the nearest whole number, halves to the even one
    // (std::nearbyint in the default rounding mode, as the original conversion to a 32-bit
    // integer rounds). A value with no more decimals than asked lands within a tiny fraction of a
    // whole number once multiplied (1.15 * 100 is 114.99999999999999), so its digits come out
    // exact; nothing is added beforehand, so whole numbers never move whatever the decimals.
    trap.line(70, [&] {
        if (std::isnan(product)) {
            throw RuntimeFault(kOverflow, "Overflow");
        }
        whole = static_cast<int32_t>(std::nearbyint(product));
    });
    trap.line(80, [&] {
        if (width < 0) {
            throw RuntimeFault(kInvalidProcedureCall, "Invalid procedure call or argument");
        }
        const std::string digits = std::to_string(whole);
        const std::u32string field =
            std::u32string(static_cast<std::size_t>(width), fillChar) + std::u32string(digits.begin(), digits.end());
        text = right(field, width);
    });
    // The point takes the place of the first character, so the field keeps its width.
    if (trap.test(90, [&] { return decimals != 0; })) {
        trap.line(100, [&] { text = mid(text, 2, checked16(width - decimals - 1)) + U"." + right(text, decimals); });
    }
    trap.line(110, [&] {
        const std::size_t found = text.find(U'.');
        point = found == std::u32string::npos ? 0 : found + 1;
    });
    if (trap.test(120, [&] { return point != 0; })) {
        trap.line(130, [&] {
            for (std::size_t i = point + 1; i <= text.size(); ++i) {
                if (text[i - 1] == U' ') {
                    text[i - 1] = U'0';
                }
            }
        });
        // A fill that is neither a blank nor a digit is not read as part of the number, so a
        // significant digit before the point is never taken for a zero.
        const bool fillIsDigitOrBlank = isBlank(fillChar) || (fillChar >= U'0' && fillChar <= U'9');
        if (trap.test(140, [&] { return readNumber(text, fillIsDigitOrBlank ? U' ' : fillChar) < 1 && point > 1; })) {
            trap.line(150, [&] { replaceAt(text, point - 1, U'0'); });
        }
    }
    if (trap.test(160, [&] { return negative; })) {
        std::size_t space = 0;
        trap.line(170, [&] {
            const std::size_t found = text.rfind(U' ');
            space = found == std::u32string::npos ? 0 : found + 1;
        });
        if (trap.test(180, [&] { return space != 0; })) {
            trap.line(190, [&] { replaceAt(text, space, U'-'); });
        } else if (trap.test(200, [&] { return readNumber(text.substr(0, 1)) == 0; })) {
            trap.line(210, [&] { replaceAt(text, 1, U'-'); });
        } else {
            trap.line(220, [&] { text.insert(text.begin(), U'-'); });
        }
    }
    std::string result;
    trap.line(230, [&] { result = platform::ansi::encode(text); });
    return result;
}

} // namespace Lib_Public
