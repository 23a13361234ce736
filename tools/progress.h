#pragma once
// How far a long command has gone, for a person at a terminal: "LABEL: DONE of TOTAL" redrawn on
// one line of standard error. Shown only on a terminal and only for large inputs, so that scripts
// and logs see nothing of it; the line is wiped when the command ends.

#include <cstdint>
#include <ostream>
#include <string>

namespace tools {

class Progress {
public:
    // Inputs of fewer records than this show no progress.
    static constexpr uint64_t kLarge = 10000;
    // The line is redrawn once every this many records.
    static constexpr uint64_t kStep = 1000;

    // `what` names the records ("lines", "records").
    Progress(std::ostream& err, bool terminal, std::string label, std::string what);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() { finish(); }

    // `done` records of `total` (0 when the total is not known).
    void operator()(uint64_t done, uint64_t total);
    // Wipes the line, if one was drawn.
    void finish();

private:
    std::ostream& err_;
    bool terminal_;
    std::string label_;
    std::string what_;
    bool drawn_ = false;
};

} // namespace tools
