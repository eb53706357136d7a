#include "scan/scan.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "iprule/iprule.h"
#include "scan/engine.h"
#include "targets/targets.h"

namespace scan {
namespace {

constexpr const char* scan_caption = "Scan";
constexpr const char* stop_caption = "Stop";

struct Progress {
    std::size_t finished;
    std::size_t total;
};
struct Complete {
    double seconds;
    std::size_t ip_cnt;
};
struct Failed {
    std::string reason;
};
struct BadRespJson {};
struct Asked {
    std::size_t index;  // in the scan list
};

// One thing a worker hands to the GUI thread, tagged with the generation of its run.
struct Event {
    std::uint64_t generation;
    std::variant<probe::DeviceRow, Progress, Complete, Failed, BadRespJson, Asked> what;
};

// What the status text ends with once a run is over, finished or stopped.
std::string scanned_text(std::size_t rows) {
    return "Scanned " + std::to_string(rows) + " devices.";
}

std::string seconds_text(double seconds) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, ec == std::errc{} ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// The diagnostic line that ends a finished run: its time, the rows in the table, the addresses.
std::string summary_line(double seconds, std::size_t rows, std::size_t ip_cnt) {
    return "task complete, take time=" + seconds_text(seconds) +
           ", treeview_cnt= " + std::to_string(rows) + ", ip_cnt=" + std::to_string(ip_cnt);
}

std::string failure_message(const std::string& reason) {
    return "The scan stopped before its end: " + reason + ".";
}

// What the entry's text names: its expansion list and scan list, or why it names none (the lines
// under the box's rule text).
struct EntryList {
    std::vector<std::string> ip_list;
    std::vector<std::string> scan_list;
    std::string error;
};

EntryList read_entry(const std::string& text) {
    EntryList list;
    // A valid expression means what it always meant, blanks and repeats included.
    if (iprule::ip_check(text)) {
        iprule::get_ip_list(text, list.ip_list);
        list.scan_list = iprule::distinct(list.ip_list);
        return list;
    }
    if (text == iprule::ip_rule) {  // the placeholder
        list.error = "Type the addresses to scan in place of the rule.";
        return list;
    }
    // What the command line takes, read by its code, with its bound; never a file.
    targets::Expansion expansion = targets::expand_targets({text}, targets::default_max_addresses);
    if (expansion.invalid_target) {
        list.error = "Not a target: " + expansion.invalid +
                     "\nExpected: an IP-rule expression as above, a CIDR block "
                     "(192.168.1.0/24) or a range of whole addresses (10.0.0.250-10.0.1.5); "
                     "several of them separated by spaces or semicolons.";
    } else if (!expansion.error.empty()) {
        list.error = expansion.error + ": the window scans at most " +
                     std::to_string(targets::default_max_addresses) +
                     " at a time (orvenna-discover --max-addresses scans more).";
    } else {
        list.ip_list = expansion.addresses;
        list.scan_list = std::move(expansion.addresses);
    }
    return list;
}

}  // namespace

std::string finished_status(std::size_t rows) { return "Finished. " + scanned_text(rows); }

// The queue between the workers and the GUI thread. Workers append; the GUI thread takes the
// whole batch at once. A wake-up is requested only when the queue turns non-empty.
class Channel {
  public:
    void push(Event event) {
        bool was_empty;
        {
            std::lock_guard lock(mutex_);
            was_empty = queue_.empty();
            queue_.push_back(std::move(event));
        }
        if (was_empty) {
            if (auto* w = window_.load()) w->request_drain();
        }
    }

    std::vector<Event> take() {
        std::vector<Event> batch;
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        return batch;
    }

    std::atomic<Window*> window_{nullptr};
    // The generation of the run under way; events of any other are stale.
    std::atomic<std::uint64_t> current_{0};

  private:
    std::mutex mutex_;
    std::vector<Event> queue_;
};

namespace {

// The events of one run, as the worker thread reports them.
class RunEvents final : public Events {
  public:
    RunEvents(std::shared_ptr<Channel> channel, std::uint64_t generation, std::size_t ip_cnt)
        : channel_(std::move(channel)), generation_(generation), ip_cnt_(ip_cnt) {}

    void on_row(probe::DeviceRow row) override { channel_->push({generation_, std::move(row)}); }
    // The line is written by drain(), like every other effect of the run: the generation check
    // and the line are then one step of the GUI thread, which also runs Stop.
    void on_bad_resp_json() override { channel_->push({generation_, BadRespJson{}}); }
    void on_progress(std::size_t finished, std::size_t total) override {
        channel_->push({generation_, Progress{finished, total}});
    }
    void on_asked(std::size_t index) override { channel_->push({generation_, Asked{index}}); }
    void on_complete(double seconds) override {
        channel_->push({generation_, Complete{seconds, ip_cnt_}});
    }
    void on_failed(std::string reason) override {
        channel_->push({generation_, Failed{std::move(reason)}});
    }

  private:
    std::shared_ptr<Channel> channel_;
    std::uint64_t generation_;
    std::size_t ip_cnt_;
};

void write_line(std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

void run_guarded(const std::function<void(std::string_view)>& diagnostics, const char* what,
                 const std::function<void()>& step) noexcept {
    try {
        try {
            step();
        } catch (const std::exception& e) {
            diagnostics(std::string(what) + " failed: " + e.what());
        } catch (...) {
            diagnostics(std::string(what) + " failed");
        }
    } catch (...) {
        // Not even the line could be written (no memory for it): the step's failure goes unsaid.
    }
}

struct RunState::Internals {
    std::uint64_t generation = 0;
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    // Stopped workers that may still be ending; joined once done, at the latest at shutdown.
    std::vector<std::shared_ptr<Worker>> retiring;

    void new_generation() { channel->current_ = ++generation; }

    // A worker's stop() and join() may throw (see Worker): the run is over for the window
    // either way, and what was thrown is one diagnostic line ("stop failed: ...").
    void reap(const std::function<void(std::string_view)>& diagnostics) {
        std::erase_if(retiring, [&](const std::shared_ptr<Worker>& w) {
            if (!w->done()) return false;
            run_guarded(diagnostics, "join", [&] { w->join(); });
            return true;
        });
    }
};

RunState::RunState() : diagnostics(write_line), internals(std::make_unique<Internals>()) {
    guard_memory();
    fit_descriptor_limit(settings);
}

RunState::~RunState() { shutdown(*this); }

namespace {

// Nothing more of the run under way is taken; its worker, if any, is stopped and retires.
void retire_run(RunState& state) {
    state.internals->new_generation();
    stop_thread(state, std::exchange(state.th, nullptr));
}

// The window once a run has ended: the caption "Scan" again, and whether the run finished.
void show_ended(Window& window, bool finished) {
    window.set_scan_btn_text(scan_caption);
    window.run_ended(finished);
}

void start_run(RunState& state, Window& window) {
    auto& in = *state.internals;
    const std::string text = window.ip_range();
    state.diagnostics("ip_range= " + text);

    // The text is read before anything is cleared: a typo costs the last run's rows, status and
    // counts nothing.
    EntryList list = read_entry(text);
    if (!list.error.empty()) {
        window.set_scan_btn_text(scan_caption);
        window.show_error(box_title,
                          "Invalid IP !\n" + std::string(iprule::ip_rule) + "\n\n" + list.error);
        return;
    }
    window.run_started();
    window.IPlistClear();
    state.ip_list = std::move(list.ip_list);
    state.IPlistNoRepeat = std::move(list.scan_list);
    state.finish_cnt = 0;
    state.total_cnt = state.IPlistNoRepeat.size();
    state.asked.assign(state.total_cnt, false);

    retire_run(state);  // the previous run's finished worker

    if (state.total_cnt == 0) {
        // Nothing to probe: the run is over as soon as it began.
        state.diagnostics(summary_line(0.0, window.row_count(), 0));
        window.set_process_status(finished_status(window.row_count()));
        show_ended(window, true);
        return;
    }

    in.channel->window_ = &window;
    auto events = std::make_shared<RunEvents>(in.channel, in.generation, state.total_cnt);
    try {
        state.th =
            std::make_shared<Worker>(state.IPlistNoRepeat, state.settings, std::move(events));
    } catch (const std::exception& e) {
        // Not even the run's own loop could be made (no descriptors, no memory).
        retire_run(state);
        show_ended(window, false);
        const std::string reason = e.what();
        state.diagnostics("scan failed: " + reason);
        window.show_scan_failure(failure_message(reason));
    }
}

void stop_run(RunState& state, Window& window) {
    const std::string status = window.process_status();
    if (status.find('%') != std::string::npos) {
        window.set_process_status(status + ". " + scanned_text(window.row_count()));
    }
    retire_run(state);
    show_ended(window, false);
}

}  // namespace

void deviceScan(RunState& state, Window& window) {
    if (window.scan_btn_text() == scan_caption) {
        window.set_scan_btn_text(stop_caption);
        start_run(state, window);
    } else {
        stop_run(state, window);
    }
}

void drain(RunState& state, Window& window) {
    auto& in = *state.internals;
    in.reap(state.diagnostics);

    // Rows of a batch go to the table in one insertion; progress steps replace each other, and
    // only the last of a batch is shown. The finished message counts rows, so the rows that
    // came before a step are always in the table when the step is shown.
    std::vector<probe::DeviceRow> rows;
    Progress progress{0, 0};  // total 0: no step pending
    auto flush = [&] {
        if (!rows.empty()) window.append_rows(std::exchange(rows, {}));
        if (progress.total != 0) {
            state.finish_cnt = progress.finished;
            window.change_schedule(progress.finished, progress.total);
            progress = {0, 0};
        }
    };

    std::optional<std::string> failure;
    for (auto& event : in.channel->take()) {
        if (event.generation != in.generation) continue;
        if (auto* row = std::get_if<probe::DeviceRow>(&event.what)) {
            rows.push_back(std::move(*row));
        } else if (auto* step = std::get_if<Progress>(&event.what)) {
            progress = *step;
        } else if (auto* asked = std::get_if<Asked>(&event.what)) {
            if (asked->index < state.asked.size()) state.asked[asked->index] = true;
        } else if (std::holds_alternative<BadRespJson>(event.what)) {
            state.diagnostics("bad resp json");
        } else if (auto* failed = std::get_if<Failed>(&event.what)) {
            // The run has ended without finishing: what it found stays, and nothing more of
            // it is taken.
            flush();
            failure = std::move(failed->reason);
            state.diagnostics("scan failed: " + *failure);
            retire_run(state);
            show_ended(window, false);
            break;
        } else {
            const auto& complete = std::get<Complete>(event.what);
            flush();
            state.diagnostics(summary_line(complete.seconds, window.row_count(), complete.ip_cnt));
            show_ended(window, true);
        }
    }
    flush();
    // Last, since the box is modal: the run's state is settled before the user sees it.
    if (failure) window.show_scan_failure(failure_message(*failure));
}

void stop_thread(RunState& state, std::shared_ptr<Worker> worker) {
    if (!worker) return;
    run_guarded(state.diagnostics, "stop", [&] { worker->stop(); });
    state.internals->retiring.push_back(std::move(worker));
    state.internals->reap(state.diagnostics);
}

void shutdown(RunState& state) {
    retire_run(state);
    auto& in = *state.internals;
    // Every retiring worker was stopped when it retired.
    for (auto& worker : in.retiring) {
        run_guarded(state.diagnostics, "join", [&] { worker->join(); });
    }
    in.retiring.clear();
    in.channel->window_ = nullptr;
}

}  // namespace scan
