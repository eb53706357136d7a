#pragma once

// The scan run behind the Scan/Stop button: start, stop, and the hand-off of a run's results
// to the window. Plain C++ (no Qt, no Asio), so that the window can include it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"

namespace scan {

class Worker;

// The title of the boxes a run shows: the invalid-expression error and a run that cannot go on.
inline constexpr const char* box_title = "Orvenna Discovery Tool";

// The status text of a run that has probed every address, with rows devices in the table:
// "Finished. Scanned <rows> devices.". The window's last progress step shows it
// (ui::schedule_text), and a run with nothing to probe shows it at once. Any thread.
std::string finished_status(std::size_t rows);

// What a run needs of the window. MForm implements it; tests may implement it with a fake.
// Every function is called on the GUI thread, except request_drain.
class Window {
  public:
    virtual ~Window() = default;
    virtual std::string scan_btn_text() const = 0;
    virtual void set_scan_btn_text(const std::string& caption) = 0;
    virtual std::string ip_range() const = 0;  // the entry's text
    virtual std::size_t row_count() const = 0;
    virtual std::string process_status() const = 0;
    virtual void set_process_status(const std::string& text) = 0;
    virtual void IPlistClear() = 0;
    // A run with addresses to probe begins: called just before IPlistClear, while the table still
    // holds the rows of the run before (the window compares the two runs).
    virtual void run_started() {}
    // That run has ended, finished (every address probed) or not (stopped, or ended by a
    // failure): its last rows are in the table and the caption reads "Scan" again.
    virtual void run_ended(bool finished) { static_cast<void>(finished); }
    // A modal error box; returns when the user has dismissed it.
    virtual void show_error(const std::string& title, const std::string& message) = 0;
    // A modal box saying why a run stopped before its end (message is a whole sentence);
    // returns when the user has dismissed it. The caption is "Scan" again by then.
    virtual void show_scan_failure(const std::string& message) = 0;
    virtual void append_rows(std::vector<probe::DeviceRow> rows) = 0;
    // The progress: now of all probes finished (no schedule changes).
    virtual void change_schedule(std::size_t now, std::size_t all) = 0;
    // Any thread: asks for drain() to be called on the GUI thread soon.
    virtual void request_drain() = 0;
};

// The program's run state: one for the program, owned by the app; tests make their own.
struct RunState {
    RunState();   // fits settings to the open-file limit (see settings)
    ~RunState();  // stops and joins every worker still alive
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    std::vector<std::string> ip_list;         // expansion list of the current run
    std::vector<std::string> IPlistNoRepeat;  // scan list: its distinct texts
    // The GUI thread's mirror of the worker's count of finished probes: the last progress step
    // that drain() applied. The worker counts on its own thread; this copy only follows it.
    std::size_t finish_cnt = 0;
    std::size_t total_cnt = 0;
    // asked[i]: the probe of IPlistNoRepeat[i] ran to its end (scan::Events::on_asked), as far as
    // drain() has applied the worker's reports; a stopped run's others stay false. GUI thread.
    std::vector<bool> asked;
    std::shared_ptr<Worker> th;  // the current worker, or none

    // The probe's constants. The window never changes them; tests pass a test port and a short
    // deadline here. The state fits them to the open-file limit itself when it is made, before
    // any worker (scan::fit_descriptor_limit: the limit raised, max_in_flight lowered to what it
    // allows), so that no program that makes a RunState can forget it; a test that sets
    // max_in_flight afterwards gets what it sets.
    probe::Settings settings;
    // Where the diagnostic lines go (one call per line, without the newline). Standard output
    // by default; called on the GUI thread, a worker's lines ("bad resp json") as drain()
    // applies its events, so that a stopped run prints nothing more.
    std::function<void(std::string_view)> diagnostics;

    struct Internals;
    std::unique_ptr<Internals> internals;
};

// Runs step; an exception that it throws ends here, told as one line to diagnostics
// ("<what> failed: <its text>"). What a window's slot or event handler runs goes through it, so
// that nothing crosses the GUI's event loop (which would end the program). Any thread.
void run_guarded(const std::function<void(std::string_view)>& diagnostics, const char* what,
                 const std::function<void()>& step) noexcept;

// The Scan/Stop toggle. GUI thread. A worker's stop that throws is one diagnostic line
// ("stop failed: ..."), with the caption "Scan" and the table and the status as Stop leaves them.
void deviceScan(RunState& state, Window& window);
// Applies what the workers have handed over since the last call. GUI thread, on request_drain.
void drain(RunState& state, Window& window);
// Ends a worker at once without waiting for it; it is joined later, at the latest by ~RunState.
void stop_thread(RunState& state, std::shared_ptr<Worker> worker);
// Stops every worker and waits for them all. GUI thread, before the window goes away.
void shutdown(RunState& state);

}  // namespace scan
