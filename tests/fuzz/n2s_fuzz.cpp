// N2S on any number, width, number of decimals and fill.
//
// Input: 8 bytes of a double, 2 of the width, 2 of the decimals, the rest the fill (UTF-8).
// N2S must never throw or crash: a failing step is captured in the error record.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib_public/lib_public.h"
#include "platform/ansi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) {
        return 0;
    }
    double value = 0;
    int16_t width = 0;
    int16_t decimals = 0;
    std::memcpy(&value, data, 8);
    std::memcpy(&width, data + 8, 2);
    std::memcpy(&decimals, data + 10, 2);
    // Wide fields cost time without reaching new code.
    width = static_cast<int16_t>(width % 512);
    const std::string fill(reinterpret_cast<const char*>(data + 12), size - 12);
    const std::string text = Lib_Public::N2S(value, width, decimals, fill);
    // The field is never wider than asked, in characters, but for the minus sign that a negative
    // number filling its whole field gets in front.
    const std::size_t widest = static_cast<std::size_t>(width) + (value < 0 ? 1 : 0);
    if (width >= 0 && platform::ansi::length(text) > widest) {
        std::abort();
    }
    return 0;
}
