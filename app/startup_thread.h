#pragma once
// Start-up's reading of the site on a thread of its own, so that it overlaps the toolkit's start:
// the window's toolkit (display connection, fonts, styles, widgets) takes most of a bare window's
// time on one core, while the site's reads (files, the store, the engine, a server's round trips)
// need little CPU or none.

#include <thread>

#include "app/frm_main.h"

namespace app {

class StartupThread {
public:
    // Starts Form_Initialize and the site's steps of Form_Load (FrmMainSite) at once. The thread
    // runs under the account's locale of its own (the toolkit sets the process's meanwhile) and
    // leaves termination signals to the main thread.
    explicit StartupThread(ProgramContext context);
    // Waits for the thread if it still runs.
    ~StartupThread();
    StartupThread(const StartupThread&) = delete;
    StartupThread& operator=(const StartupThread&) = delete;

    // Readable once the reading is done, for a wait beside other events (poll).
    int DoneDescriptor() const { return done_; }
    // Waits for the end of the reading and hands over what it read, and with it the program-wide
    // state it used (see FrmMainSite). Once only.
    FrmMainSite Take();

private:
    FrmMainSite site_; // the thread's until Take
    int done_ = -1;
    std::thread thread_;
};

} // namespace app
