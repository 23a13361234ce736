// The one-window guard in one process: a later start on the same display and store asks the first to
// come to the front; another display or store, a released guard, and another account's files never
// stop a start. (tests/e2e/one_window_test.sh drives the real programs.)

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/qt/window_guard.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using app::qt::WindowGuard;
using Outcome = WindowGuard::Outcome;

// The account's runtime folder is a fresh one of the test's own.
class WindowGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(runtime_.path(), fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

    test_support::TempFolder runtime_{"window_guard_runtime"};
};

TEST_F(WindowGuardTest, ALaterStartOnTheSameDisplayAndStoreAsksTheFirstToComeToTheFront) {
    WindowGuard first("x11::5", "/srv/store/machine.db");
    ASSERT_EQ(first.outcome(), Outcome::First) << first.note();
    int broughtToFront = 0;
    first.listen([&] { ++broughtToFront; });

    struct Later {
        const char* label;
        const char* display;
        const char* store;
        Outcome outcome;
    };
    const Later starts[] = {
        {"the same display and store", "x11::5", "/srv/store/machine.db", Outcome::Answered},
        {"the same store by another path", "x11::5", "/srv/store/../store/machine.db", Outcome::Answered},
        {"another display", "x11::6", "/srv/store/machine.db", Outcome::First},
        {"another store", "x11::5", "/srv/other/machine.db", Outcome::First},
    };
    for (const Later& start : starts) {
        SCOPED_TRACE(start.label);
        WindowGuard later(start.display, start.store);
        EXPECT_EQ(later.outcome(), start.outcome) << later.note();
    }
    // The requests wait for the first's event loop, as they do while its start-up runs.
    EXPECT_EQ(broughtToFront, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return broughtToFront > 0; }));

    // Once the window has closed, the next start opens its own.
    first.release();
    WindowGuard next("x11::5", "/srv/store/machine.db");
    EXPECT_EQ(next.outcome(), Outcome::First) << next.note();
}

// A runtime folder that is not the account's own is never used; without one, the guard lives in a
// folder of the account's own under $TMPDIR, and what another account made there stops nothing.
TEST_F(WindowGuardTest, AnotherAccountsFilesNeverStopAStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two accounts";
    }
    test_support::TempFolder tmp("window_guard_tmp");
    fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    setenv("TMPDIR", tmp.path().c_str(), 1);
    // This account's runtime folder, open to everyone: not private, so not used.
    fs::permissions(runtime_.path(), fs::perms::all, fs::perm_options::replace);

    WindowGuard root("x11::5", "/srv/store/machine.db");
    ASSERT_EQ(root.outcome(), Outcome::First) << root.note();
    EXPECT_TRUE(fs::exists(tmp.path() / ("tools-user-" + std::to_string(::geteuid()))));

    const auto startAsNobody = [](std::ostream& out) {
        unsetenv("XDG_RUNTIME_DIR");
        WindowGuard nobody("x11::5", "/srv/store/machine.db");
        out << static_cast<int>(nobody.outcome()) << ' ' << nobody.note();
    };
    // Another account on the same display and store: a guard of its own.
    EXPECT_EQ(test_support::asOrdinaryUser(startAsNobody), std::to_string(static_cast<int>(Outcome::First)) + " ");

    // Its folder made beforehand by someone else: no guard, and a window all the same.
    const fs::path planted = tmp.path() / ("tools-user-" + std::to_string(test_support::kNobody));
    fs::remove_all(planted);
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(test_support::asOrdinaryUser(startAsNobody), std::to_string(static_cast<int>(Outcome::None)) + " " +
                                                               planted.string() +
                                                               " is not a folder of this account's own");
    unsetenv("TMPDIR");
}

TEST(WindowGuardDisplay, EveryScreenOfADisplayIsOneDisplay) {
    const struct {
        const char* platform;
        const char* display;
        const char* wayland;
        std::string identity;
    } cases[] = {
        {"xcb", ":0", "", "x11::0"},
        {"xcb", ":0.1", "", "x11::0"},
        {"xcb", "unix:0.0", "", "x11::0"},
        {"xcb", "localhost:10.0", "", "x11:localhost:10"},
        {"wayland", "", "/run/user/1000/wayland-0", "wayland:/run/user/1000/wayland-0"},
        {"wayland", "", "wayland-1", "wayland:/run/user/7/wayland-1"},
        {"offscreen", ":0", "", ""},
    };
    setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.display + c.wayland);
        setenv("QT_QPA_PLATFORM", c.platform, 1);
        setenv("DISPLAY", c.display, 1);
        setenv("WAYLAND_DISPLAY", c.wayland, 1);
        EXPECT_EQ(WindowGuard::identityOfDisplay(), c.identity);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("XDG_RUNTIME_DIR");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
