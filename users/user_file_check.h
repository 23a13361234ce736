#pragma once
// The check of a user file as a station's start-up uses it, for the administrator: what is at the
// path, its open, and the read of its user records, each step with what it found, up to the first
// that would stop a start-up. It reads no more than it must: the head of the file, then the user
// records through a read-only open; it never writes (no default administrator is added).

#include <functional>
#include <string>

namespace users {

// One step of a check: what was looked at, what was found, and whether a start-up gets past it.
struct CheckStep {
    std::string step;
    std::string found;
    bool ok = true;
};
using CheckReport = std::function<void(const CheckStep&)>;

// The line a check prints for a step: "ok    user file: ..." or "FAIL  open: ...".
std::string CheckLine(const CheckStep& step);

// The last line of a check: whether the window's start-up would load its users.
std::string CheckVerdict(bool loads);

// Checks the user file at `nativePath`: what is there (a record file, with its owner, group and
// mode, or a server link and the server it names), its open, and the read of its user records with
// the window's own buffer and range. Reports each step, and none after the first that fails;
// answers whether a start-up would load its users.
bool CheckUserFile(const std::string& nativePath, const CheckReport& report);

} // namespace users
