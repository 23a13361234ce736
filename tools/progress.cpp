// The progress line of a long command on a terminal.

#include "tools/progress.h"

namespace tools {

Progress::Progress(std::ostream& err, bool terminal, std::string label, std::string what)
    : err_(err), terminal_(terminal), label_(std::move(label)), what_(std::move(what)) {}

void Progress::operator()(uint64_t done, uint64_t total) {
    if (!terminal_ || done % kStep != 0 || (total != 0 ? total : done) < kLarge) {
        return;
    }
    err_ << '\r' << label_ << ": " << done;
    if (total != 0) {
        err_ << " of " << total;
    }
    err_ << ' ' << what_ << std::flush;
    drawn_ = true;
}

void Progress::finish() {
    if (drawn_) {
        // Back to the start of the line, which is then cleared to its end.
        err_ << "\r\x1b[K" << std::flush;
        drawn_ = false;
    }
}

} // namespace tools
