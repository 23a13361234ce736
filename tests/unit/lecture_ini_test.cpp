/*
 * Checks Lib_Systeme::LectureIni, which reads one key of an INI file named by a "\" path in the
 * program's form and answers UTF-8 text from Windows-1252 file bytes. A missing file, section or
 * key answers the default without its trailing spaces, cut to 254 characters. A file name holding
 * a rejected character answers the default exactly as given. Each test writes its file into a
 * TempFolder and watches the TraceRecorder, which must stay empty when nothing fails.
 */
#include "lib_systeme/lib_systeme.h"

#include <gtest/gtest.h>

#include "tests/support/trace_recorder.h"
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "lib_public/erreur.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class LectureIniTest : public ::testing::Test {
protected:
    // Writes the bytes (Windows-1252, as the station's files are) and answers the program's
    // "\" form of the file's path.
    std::string write(const std::string& name, const std::string& bytes) {
        // Binary mode keeps "\r\n" and every high byte as written, so the reader sees the
        // station's exact bytes.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return platform::paths::fromNative((folder / name).string());
    }

    test_support::TempFolder temp_{"lecture_ini"};
    // Declared after temp_ so that the folder exists when this member is initialised; members
    // initialise in declaration order.
    const fs::path folder = temp_.path();
    test_support::TraceRecorder recorder;
    // Bound to the recorder's own vector, which is valid because recorder is declared just above.
    std::vector<std::string>& traces = recorder.traces;
};

TEST_F(LectureIniTest, readsAPresentKey) {
    const std::string file = write("VM3_Config.ini", "[Site]\r\nDossier_Config_Global=C:\\Velmora\\Global\\\r\n");
    EXPECT_EQ(Lib_Systeme::LectureIni(file, "Site", "Dossier_Config_Global", ""), "C:\\Velmora\\Global\\");
    EXPECT_TRUE(traces.empty());
}

TEST_F(LectureIniTest, textsCrossInTheAnsiCodePage) {
    // The file holds one byte per accented letter; the program's texts are UTF-8.
    const std::string file = write("Syst\xC3\xA8me.ini", "[Syst\xE8me]\ncl\xE9=Donn\xE9"
                                                         "es \x80\n");
    // "CLÉ" finds "clé" in the file: the UTF-8 arguments meet the file's one-byte letters, and
    // names ignore letter case.
    EXPECT_EQ(Lib_Systeme::LectureIni(file, "Système", "CLÉ", ""), "Données €");
    EXPECT_EQ(Lib_Systeme::LectureIni(file, "Système", "absente", "défaut"), "défaut");
}

TEST_F(LectureIniTest, rejectedNameGivesTheDefaultUntouchedEvenWhenTheFileExists) {
    for (const char* name : {"st*tion.ini", "st?tion.ini", "st\"tion.ini", "st|tion.ini"}) {
        const std::string file = write(name, "[Site]\nk=value\n");
        // The trailing spaces of "dflt  " survive here, while a missing file drops them, so the
        // rejected name answers before any profile read.
        EXPECT_EQ(Lib_Systeme::LectureIni(file, "Site", "k", "dflt  "), "dflt  ") << name;
    }
    EXPECT_TRUE(traces.empty());
}

TEST_F(LectureIniTest, missingFileSectionOrKeyGiveTheDefaultWithoutTrailingBlanks) {
    const std::string file = write("a.ini", "[Site]\nk=value\n");
    const std::string missing = platform::paths::fromNative((folder / "none.ini").string());
    for (const auto& [path, section, key] :
         {std::tuple{missing, "Site", "k"}, std::tuple{file, "Other", "k"}, std::tuple{file, "Site", "other"}}) {
        EXPECT_EQ(Lib_Systeme::LectureIni(path, section, key, ""), "");
        // Only trailing spaces go; a leading blank and a final tab stay, and 300 characters are
        // cut to 254.
        EXPECT_EQ(Lib_Systeme::LectureIni(path, section, key, "dflt  "), "dflt");
        EXPECT_EQ(Lib_Systeme::LectureIni(path, section, key, "  dflt\t"), "  dflt\t");
        EXPECT_EQ(Lib_Systeme::LectureIni(path, section, key, std::string(300, 'd')), std::string(254, 'd'));
    }
}

TEST_F(LectureIniTest, longValuesAreCutTo254Characters) {
    const std::string file =
        write("long.ini", "[S]\nascii=" + std::string(300, 'v') + "\naccents=" + std::string(300, '\xE9') + "\n");
    EXPECT_EQ(Lib_Systeme::LectureIni(file, "S", "ascii", ""), std::string(254, 'v'));
    // 254 characters, each two bytes once in UTF-8.
    std::string accents;
    // 254 characters of two UTF-8 bytes each, 508 bytes: the cut counts characters read from the
    // file, not output bytes.
    for (int i = 0; i < 254; ++i) {
        accents += "é";
    }
    EXPECT_EQ(Lib_Systeme::LectureIni(file, "S", "accents", ""), accents);
    EXPECT_TRUE(traces.empty());
}

} // namespace
