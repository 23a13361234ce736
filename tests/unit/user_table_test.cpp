// The user table's rules against the window's own ported load, on the same real record files: they
// read the same users in the same order (the range of the user records), and a typed login code
// finds the same user (letter case counting, the first in key order).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/program_state.h"
#include "platform/ansi.h"
#include "platform/paths.h"
#include "tests/support/fake_window.h"
#include "tests/support/tools_fixture.h"
#include "users/user_list.h"
#include "users/user_table.h"

namespace {

using Lib_BTRieve::EngineFile;
using Pair = std::pair<std::string, std::string>; // login code, record code

class UserTableTest : public test_support::ToolsUserDbFixture {
protected:
    void SetUp() override {
        ToolsUserDbFixture::SetUp();
        app::ResetProgramState();
    }

    // A record of `key` (10 Windows-1252 bytes) whose login code is `initials`, put in a new file.
    void make(const std::vector<std::pair<std::string, std::string>>& records) {
        std::filesystem::remove(file_);
        ASSERT_EQ(run({"create", file_}).code, 0);
        for (const auto& [key, initials] : records) {
            Lib_BTRieve::USERS user = users::MakeUser("", initials, "Name", "5", "pw");
            std::string bytes = user.toBytes();
            bytes.replace(0, 10, key);
            insertRaw(bytes);
        }
    }

    // The users as user_table reads them.
    std::vector<Lib_BTRieve::USERS> tableUsers() {
        EngineFile file(file_, btrieve::MODE_READ_ONLY);
        std::vector<Lib_BTRieve::USERS> read;
        EXPECT_EQ(users::ReadUsers(file, read), 0);
        return read;
    }

    // The list as the window's start-up loads it.
    void windowLoad(users::ListeUser& list) {
        users::UserFile file;
        file.path = platform::paths::fromNative(file_);
        ASSERT_EQ(users::OpenUserFile(file), 0);
        EXPECT_EQ(users::LoadUserList(file, list), 0);
        users::CloseUserFile(file);
    }
};

TEST_F(UserTableTest, TheTableAndTheWindowsLoadReadTheSameRange) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> records;
        std::vector<Pair> users; // what both read
    } cases[] = {
        {"other tables before and after",
         {{"ACCTS00001", "AC"}, {"USERR99999", "RR"}, {"USERS00001", "LB"}, {"USERS00002", "MD"}, {"ZZZZZ00001", "ZZ"}},
         {{"LB", "00001"}, {"MD", "00002"}}},
        {"codes of letters, accents and the last character",
         {{"USERS0000a", "LA"},
          {"USERS\xE9"
           "0001",
           "LE"},
          {"USERS\xFF\xFF\xFF\xFF\xFF", "LY"}},
         {{"LA", "0000a"}, {"LE", "\u00e90001"}, {"LY", "\u00ff\u00ff\u00ff\u00ff\u00ff"}}},
        {"a tag in small letters right after",
         {{"USERS00001", "LB"}, {"users00002", "lb"}},
         {{"LB", "00001"}, {"lb", "00002"}}},
        {"another tag between", {{"USERS00001", "LB"}, {"USERT00001", "TT"}, {"users00002", "lb"}}, {{"LB", "00001"}}},
        {"a code whose capital ranks above the end",
         {{"USERS00001", "LB"},
          {"USERS\x80"
           "0002",
           "EU"},
          {"USERS\xE9"
           "0003",
           "LE"}},
         {{"LB", "00001"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(c.records);
        std::vector<Pair> table;
        for (const Lib_BTRieve::USERS& user : tableUsers()) {
            table.emplace_back(users::LoginCodeOf(user), std::string(platform::ansi::trim(user.Code)));
        }
        users::ListeUser list;
        windowLoad(list);
        std::vector<Pair> window;
        for (int row = 0; row < list.ListCount(users::ListeUser::kLoginCode); ++row) {
            window.emplace_back(list.List(users::ListeUser::kLoginCode, row),
                                list.List(users::ListeUser::kRecordCode, row));
        }
        EXPECT_EQ(table, c.users);
        EXPECT_EQ(window, c.users);
        // Each record read is in the range; the record that ended the reading, if any, is not.
        for (const auto& [key, initials] : c.records) {
            const bool read = std::find_if(c.users.begin(), c.users.end(), [&](const Pair& p) {
                                  return p.first == platform::ansi::toUtf8(initials);
                              }) != c.users.end();
            if (read) {
                EXPECT_TRUE(users::InUsersRange(key)) << initials;
            }
        }
    }
    EXPECT_FALSE(users::InUsersRange("USERS\x80"
                                     "0002"));
    EXPECT_FALSE(users::InUsersRange("USERT00001"));
    EXPECT_TRUE(users::InUsersRange("users00002"));
}

TEST_F(UserTableTest, ATypedLoginCodeFindsTheUserTheWindowFinds) {
    make({{"USERS00001", "LB"},
          {"USERS00002", "lb"},
          {"USERS00003", "  MD"},
          {"USERS00004", "LB"}, // a file made before codes were unique: the first in key order wins
          {"USERS00005", "Zo\xE9"},
          {"USERS00006", ""}});
    const std::vector<Lib_BTRieve::USERS> read = tableUsers();
    ASSERT_EQ(read.size(), 6u);

    fake::FakeWindow window;
    app::Frm_Main form(window, app::ProgramContext{"\\opt\\velmora", ""});
    window.Attach(form);
    windowLoad(form.ListeUser);
    for (const std::string typed : {"LB", "lb", "Lb", "MD", "  MD", "LB ", "Zo\u00e9", "ZO\u00c9", "", "  ", "XX"}) {
        SCOPED_TRACE("typed '" + typed + "'");
        form.IndexUser = -1;
        window.messages.clear();
        window.focus = app::Control::TextUser;
        window.Type(app::Control::TextUser, typed);
        window.UserFocus(app::Control::TextPassWord);

        const Lib_BTRieve::USERS* found = users::FindByLoginCode(read, typed);
        EXPECT_EQ(form.IndexUser, found == nullptr ? -1 : static_cast<int32_t>(found - read.data()));
        // Another user with the code: only LB is had twice, by a file made before codes were unique.
        if (found != nullptr) {
            EXPECT_EQ(users::LoginCodeTaken(read, typed, users::KeyOf(*found)), typed == "LB");
        }
    }
    EXPECT_EQ(users::FindByLoginCode(read, "LB"), &read[0]);
    EXPECT_EQ(users::FindByLoginCode(read, "MD"), &read[2]);
}

} // namespace
