// LectureIni: one key of an INI file, or the caller's default.

#include <cstdint>
#include <string>

#include "lib_public/erreur.h"
#include "lib_public/lib_public.h"
#include "lib_systeme/lib_systeme.h"
#include "platform/ansi.h"
#include "platform/profile.h"

namespace Lib_Systeme {

namespace {
// The room for a value read: a longer one comes back cut to one byte less.
constexpr std::size_t kValueBufferSize = 255;
} // namespace

std::string LectureIni(std::string fileName, std::string section, std::string key, std::string defaultValue) {
    using Lib_Public::Trap;
    using Lib_Public::TrapMode;
    Trap trap(TrapMode::CaptureAndContinue, "Lib_Systeme:LectureIni");
    std::string result;
    std::string buffer;
    uint32_t count = 0;
    // A name the file system could not take is not even tried: the default comes back untouched.
    if (trap.test(20, [&] { return Lib_Public::NomFichierCorrect(fileName); })) {
        trap.line(30, [&] { buffer.assign(kValueBufferSize, '\0'); });
        // Every text crosses into the system in the ANSI code page and comes back from it.
        trap.line(40, [&] {
            const std::string ansiSection = platform::ansi::fromUtf8(section);
            const std::string ansiKey = platform::ansi::fromUtf8(key);
            const std::string ansiDefault = platform::ansi::fromUtf8(defaultValue);
            const std::string ansiFile = platform::ansi::fromUtf8(fileName);
            count = platform::profile::GetPrivateProfileStringA(ansiSection.c_str(), ansiKey.c_str(),
                                                                ansiDefault.c_str(), buffer.data(),
                                                                static_cast<uint32_t>(buffer.size()), ansiFile.c_str());
        });
        trap.line(50, [&] { result = platform::ansi::toUtf8(buffer.substr(0, count)); });
    } else {
        trap.line(70, [&] { result = defaultValue; });
    }
    return result;
}

} // namespace Lib_Systeme
