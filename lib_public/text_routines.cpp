// CheckRep, NomFichierCorrect, Calibre: small text routines that never touch the file system.

#include <string>
#include <string_view>

#include "lib_public/lib_public.h"
#include "platform/ansi.h"

namespace Lib_Public {
namespace {

// Byte offset where the last `count` characters of a UTF-8 text begin (0 when it has fewer).
// Works on the bytes themselves, so a path holding bytes that are not UTF-8 is never altered.
std::size_t lastCharsStart(std::string_view text, std::size_t count) {
    std::size_t pos = text.size();
    while (count > 0 && pos > 0) {
        --pos;
        // Continuation bytes (10xxxxxx) belong to the character that starts before them.
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
            --count;
        }
    }
    return pos;
}

// Right(text, count) in characters.
std::string_view rightChars(std::string_view text, std::size_t count) {
    return text.substr(lastCharsStart(text, count));
}

} // namespace

std::string CheckRep(std::string path, const std::string& separator) {
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Public:CheckRep");
    std::string result;
    if (trap.test(20, [&] { return path.empty(); })) {
        trap.line(30, [&] { result.clear(); });
    } else if (trap.test(40, [&] { return rightChars(path, 2) == separator + separator; })) {
        // Only one of the doubled separators goes: three at the end leave two.
        trap.line(50, [&] { result = path.substr(0, lastCharsStart(path, 1)); });
    } else if (trap.test(60, [&] { return rightChars(path, 1) == separator; })) {
        trap.line(70, [&] { result = path; });
    } else {
        trap.line(80, [&] { result = path + separator; });
    }
    return result;
}

bool NomFichierCorrect(std::string name) {
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Public:NomFichierCorrect");
    bool result = false;
    // The four characters are ASCII, so a byte search cannot match inside a UTF-8 sequence.
    const auto contains = [&name](char c) { return name.find(c) != std::string::npos; };
    trap.line(20, [&] { result = true; });
    if (trap.test(30, [&] { return contains('*'); })) {
        trap.line(40, [&] { result = false; });
        return result;
    } else if (trap.test(50, [&] { return contains('?'); })) {
        trap.line(60, [&] { result = false; });
        return result;
    } else if (trap.test(70, [&] { return contains('"'); })) {
        trap.line(80, [&] { result = false; });
        return result;
    } else if (trap.test(90, [&] { return contains('|'); })) {
        trap.line(100, [&] { result = false; });
    }
    return result;
}

std::string Calibre(const std::string& text, std::string& fill, const int32_t& width) {
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Public:Calibre");
    std::string result;
    if (trap.test(20, [&] { return fill.empty(); })) {
        trap.line(30, [&] { fill.assign(1, ' '); });
    }
    // Left(text & String(width, fill), width), counted in characters: the text cut or padded on
    // the right, built without first making the whole padded text.
    trap.line(40, [&] {
        if (width < 0) {
            throw RuntimeFault(kInvalidProcedureCall, "Invalid procedure call or argument");
        }
        const std::u32string fillChars = platform::ansi::decode(fill);
        if (fillChars.empty()) {
            throw RuntimeFault(kInvalidProcedureCall, "Invalid procedure call or argument");
        }
        std::u32string chars = platform::ansi::decode(text);
        const auto wanted = static_cast<std::size_t>(width);
        if (chars.size() > wanted) {
            chars.resize(wanted);
        } else {
            chars.append(wanted - chars.size(), fillChars.front());
        }
        result = platform::ansi::encode(chars);
    });
    return result;
}

} // namespace Lib_Public
