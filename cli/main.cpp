// orvenna-discover: the scan engine of the window, headless, for terminals and scripts.

#include <openssl/ssl.h>
#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli/console.h"
#include "cli/devices.h"
#include "cli/explain.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/targets.h"
#include "cli/text.h"
#include "cli/watch.h"
#include "core/change.h"
#include "netif/netif.h"
#include "scan/engine.h"
#include "text/earlier.h"
#include "text/outcome.h"
#include "text/text.h"
#include "text/version.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto redraw_interval = std::chrono::milliseconds(100);  // at most ten redraws a second

void print_error(const std::string& text) {
    const std::string line = "orvenna-discover: " + text + "\n";
    std::fputs(line.c_str(), stderr);
}

using cli::console::write_all;

// Set when the first pass's worker is about to start: from then on a shortage of memory ends a
// run, and the program says so in the run's words.
std::atomic<bool> run_started{false};

std::terminate_handler default_terminate = nullptr;

// The last resort: a std::bad_alloc that no code could catch (thrown in a destructor, out of a
// thread or through a function that may not throw) ends the program with the line and the
// status of every other shortage of memory, never by std::terminate's abort. Anything else
// goes to the default handler.
[[noreturn]] void on_terminate() {
    bool out_of_memory = false;
    if (const std::exception_ptr error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        } catch (...) {
        }
    }
    if (out_of_memory) {
        std::fputs(run_started
                       ? "orvenna-discover: the scan stopped before its end: out of memory\n"
                       : "orvenna-discover: out of memory\n",
                   stderr);
        std::_Exit(cli::exit_failure);
    }
    if (default_terminate != nullptr) default_terminate();
    std::abort();
}

// A reader that closes the pipe early (`orvenna-discover ... | head -3`) is no failure: the
// program ends at once and quietly, killed by SIGPIPE, as a shell expects of a writer whose pipe
// closed (status 141) and as the standard tools end. SIGPIPE is ignored while the program runs,
// so that a write anywhere else (a probe's socket, standard error) reports EPIPE and never
// kills it; only a closed data output ends it this way.
[[noreturn]] void end_by_closed_pipe() {
#ifdef _WIN32
    // Windows has no SIGPIPE: the program ends as quietly, with the status a POSIX shell reports.
    std::_Exit(141);
#else
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);  // not reached: the signal ends the program
#endif
}

// OpenSSL's first TLS context costs milliseconds (providers, algorithm tables); made once on a
// thread of its own while the expression is expanded and the first connects go out, it is off
// the way to the first probe. The run's own context, made when the first address accepts,
// reuses what it loaded. The thread starts with every signal blocked, so that Ctrl-C is never
// delivered to it.
class TlsWarmUp {
  public:
    TlsWarmUp() {
        const cli::console::QuietThreads quiet;
        try {
            thread_ = std::thread([] { SSL_CTX_free(SSL_CTX_new(TLS_client_method())); });
        } catch (const std::system_error&) {
            // No room for another thread: the run's first probe loads OpenSSL itself.
        }
    }
    ~TlsWarmUp() {
        if (thread_.joinable()) thread_.join();
    }
    TlsWarmUp(const TlsWarmUp&) = delete;
    TlsWarmUp& operator=(const TlsWarmUp&) = delete;

  private:
    std::thread thread_;
};

// Where the data goes: standard output or the -o file.
struct Destination {
    int fd = cli::console::standard_output;
    std::string name = "standard output";
    bool owned = false;
};

// The run's events, on the worker thread, turned into output; the main thread draws progress
// through the same lock so that a bar never lands in the middle of a data line on a terminal.
// With --watch it lives through every pass and turns rows into events.
class Output : public scan::Events {
  public:
    Output(Destination destination, cli::Format format, bool progress, bool watch, bool explain,
           const text::EarlierScan* earlier, cli::console::Stops& stops)
        : destination_(std::move(destination)),
          format_(format),
          progress_(progress),
          watch_(watch),
          explain_(explain),
          earlier_(earlier),
          data_on_terminal_(cli::console::is_terminal(destination_.fd)),
          redraws_(cli::console::terminal_redraws()),
          stops_(stops) {}

    // Main thread, before a pass's worker starts (which orders it before the worker's events).
    void begin_pass(std::size_t total, const probe::Settings& settings) {
        std::lock_guard lock(mutex_);
        complete_ = false;
        seconds_ = 0;
        pass_start_ = Clock::now();
        timeout_ = std::chrono::duration<double>(settings.timeout).count();
        max_in_flight_ = settings.max_in_flight;
        finished_.store(0, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
        devices_.store(0, std::memory_order_relaxed);
        unread_.store(0, std::memory_order_relaxed);
        last_start_ms_.store(0, std::memory_order_relaxed);
        counts_ = {};
    }

    // Worker thread.
    void on_row(probe::DeviceRow row) override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        devices_.fetch_add(1, std::memory_order_relaxed);
        if (explain_) return;  // the address's outcome carries the row
        if (watch_) {
            if (auto event = watch_state_.answered(std::move(row)); event) write_event(*event);
            return;
        }
        if (earlier_ != nullptr) answered_.insert(row.ip);
        // What is kept until the end: the texts as JSON Lines write them; the table shows only
        // the start of a long text.
        Kept kept;
        kept.product = text::as_held_in(text::EarlierFormat::jsonl, row).product;
        kept.version = row.version.size() <= text::version_length_limit ? row.version : "";
        versions_.add(kept.product, kept.version);
        kept.device.older = versions_.has_newer(kept.product, kept.version);
        if (earlier_ != nullptr) kept.device.mark = cli::mark_against(*earlier_, row);
        if (format_ != cli::Format::table) write_locked(device_line(kept.device, row));
        if (format_ == cli::Format::table) {
            row.product = cli::table_prefix(row.product);
            row.version = cli::table_prefix(row.version);
            row.mac = cli::table_prefix(row.mac);
        } else {
            row = text::as_held_in(text::EarlierFormat::jsonl, std::move(row));
        }
        kept.device.row = std::move(row);
        kept_.push_back(std::move(kept));
    }

    // Main thread, before the run: the devices of the earlier scan whose addresses it asks, by
    // their index in the scan list.
    void expect(const std::vector<std::string>& scan_list) {
        std::lock_guard lock(mutex_);
        if (earlier_ == nullptr) return;
        for (std::size_t i = 0; i < scan_list.size(); ++i) {
            if (const auto it = earlier_->devices.find(scan_list[i]); it != earlier_->devices.end())
                expected_.emplace(i, Expected{&it->second});
        }
    }
    // Worker thread: the probe of the scan list's address at index ran to its end.
    void on_asked(std::size_t index) override {
        std::lock_guard lock(mutex_);
        if (const auto it = expected_.find(index); it != expected_.end()) it->second.asked = true;
    }

    // Main thread, once the worker has ended (not with --watch or --explain): what is written
    // after the rows. A run that ended by itself writes again, with older_firmware true, each
    // device that a newer one found after it made older, and the earlier scan's devices that
    // did not answer (gone); the table is written whole; the summary of the versions last.
    void end_devices(bool complete, bool summary) {
        std::lock_guard lock(mutex_);
        std::string lines;
        std::vector<cli::Written> table;
        std::vector<probe::DeviceRow> found;
        for (Kept& kept : kept_) {
            const bool older = versions_.has_newer(kept.product, kept.version);
            const bool again = older && !kept.device.older;
            kept.device.older = older;
            if (format_ == cli::Format::table) {
                table.push_back(kept.device);
            } else if (again && complete) {
                lines += device_line(kept.device, kept.device.row);
            }
            if (summary) found.push_back({kept.device.row.ip, kept.product, kept.version, ""});
        }
        // Gone: asked to its end (a reply left unread for want of memory was not), no answer.
        if (complete) {
            std::vector<probe::DeviceRow> gone;
            for (const auto& [index, expected] : expected_) {
                if (probe::is_gone(probe::Learned::device, expected.asked,
                                   answered_.contains(expected.row->ip)))
                    gone.push_back(*expected.row);
            }
            for (probe::DeviceRow& row : cli::sorted_by_address(std::move(gone))) {
                cli::Written device{row, false, cli::Mark{cli::Change::gone, 0, row}};
                if (format_ == cli::Format::table) {
                    table.push_back(std::move(device));
                } else {
                    lines += device_line(device, device.row);
                }
            }
        }
        if (format_ == cli::Format::table) {
            std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return cli::address_before(a.row.ip, b.row.ip);
            });
            lines = cli::device_table(table, earlier_ != nullptr);
        }
        if (!lines.empty()) write_locked(lines);
        if (summary) {
            const std::string versions = cli::version_summary(found);
            if (format_ == cli::Format::table) {
                write_locked(versions);
            } else {
                write_all(cli::console::standard_error, versions);
            }
        }
    }
    void on_bad_resp_json() override {}  // a diagnostic of the window; data only goes out here
    void on_outcome(const probe::Outcome& outcome) override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        counts_.add(outcome);
        if (watch_) {
            if (!outcome_watch_.changed(outcome)) return;
            const std::string time = cli::utc_text(std::chrono::system_clock::now());
            write_locked(format_ == cli::Format::jsonl ? cli::outcome_json(outcome, time)
                                                       : cli::outcome_line(outcome, time));
            return;
        }
        if (format_ == cli::Format::jsonl) {
            write_locked(cli::outcome_json(outcome));
            return;
        }
        outcomes_.push_back(outcome);
        // The table needs no more of it than its line.
        outcomes_.back().tls.reset();
        outcomes_.back().row.reset();
    }
    // The endings of the pass so far, counted.
    std::string outcome_summary() {
        std::lock_guard lock(mutex_);
        return text::outcome_summary(counts_);
    }
    std::vector<probe::Outcome> take_outcomes() {
        std::lock_guard lock(mutex_);
        return std::move(outcomes_);
    }
    void on_memory_shortfall() override { unread_.fetch_add(1, std::memory_order_relaxed); }
    void on_progress(std::size_t finished, std::size_t total) override {
        // A probe that ends while others wait for a slot hands its slot to the next one.
        if (max_in_flight_ > 0 && total - std::min(finished, total) >= max_in_flight_) {
            const auto since =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pass_start_);
            last_start_ms_.store(since.count(), std::memory_order_relaxed);
        }
        finished_.store(finished, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
    }
    void on_complete(double seconds) override {
        {
            std::lock_guard lock(mutex_);
            seconds_ = seconds;
            complete_ = true;
        }
        wake();
    }
    void on_failed(std::string reason) override {
        {
            std::lock_guard lock(mutex_);
            run_failure_ = std::move(reason);
        }
        wake();
    }
    // Why the run stopped before its end, if it did.
    std::optional<std::string> run_failure() {
        std::lock_guard lock(mutex_);
        return run_failure_;
    }

    // Main thread, once a watch pass has run to its end: the devices that are gone now.
    void end_pass() {
        std::lock_guard lock(mutex_);
        for (const auto& event : watch_state_.end_pass()) write_event(event);
    }

    // Any thread. Writes data (the CSV header, the table) unless the output has failed.
    void write(const std::string& text) {
        std::lock_guard lock(mutex_);
        write_locked(text);
    }
    // Any thread: from now on the worker's events are dropped, so what has been written stays
    // complete however the run ends.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    bool complete() {
        std::lock_guard lock(mutex_);
        return complete_;
    }
    bool failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    // Whether the data output failed because its reader closed the pipe.
    bool pipe_closed() {
        std::lock_guard lock(mutex_);
        return failed_ && error_ == EPIPE;
    }
    int error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    std::optional<double> seconds() {
        std::lock_guard lock(mutex_);
        if (!complete_) return std::nullopt;
        return seconds_;
    }
    cli::Progress progress(double elapsed) {
        std::lock_guard lock(mutex_);
        cli::Progress p{finished_.load(std::memory_order_relaxed),
                        total_.load(std::memory_order_relaxed),
                        devices_.load(std::memory_order_relaxed), elapsed};
        p.unread = unread_.load(std::memory_order_relaxed);
        p.timeout = timeout_;
        p.max_in_flight = max_in_flight_;
        p.last_start = static_cast<double>(last_start_ms_.load(std::memory_order_relaxed)) / 1000;
        return p;
    }

    // Main thread: redraws the bar, or takes it away (line empty).
    void draw(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (!progress_) return;
        // A console that takes no escape sequences gets blanks over the rest of the last line.
        std::string text = "\r" + line;
        if (redraws_) {
            text += "\x1b[K";
        } else if (line.size() < bar_width_) {
            text.append(bar_width_ - line.size(), ' ');
        }
        write_all(cli::console::standard_error, text);
        bar_shown_ = !line.empty();
        bar_width_ = line.size();
    }

  private:
    // A device as JSON Lines or CSV write it; row: its texts (whole the first time).
    std::string device_line(const cli::Written& device, const probe::DeviceRow& row) const {
        cli::Written written{row, device.older, device.mark};
        return format_ == cli::Format::jsonl ? cli::device_json(written) : cli::device_csv(written);
    }
    void write_event(const cli::Event& event) {
        const std::string time = cli::utc_text(std::chrono::system_clock::now());
        write_locked(format_ == cli::Format::jsonl ? cli::event_json(event, time)
                                                   : cli::event_line(event, time));
    }
    void write_locked(const std::string& text) {
        if (failed_) return;
        if (bar_shown_ && data_on_terminal_) {
            write_all(
                cli::console::standard_error,
                redraws_ ? std::string("\r\x1b[K") : "\r" + std::string(bar_width_, ' ') + "\r");
            bar_shown_ = false;
        }
        if (!write_all(destination_.fd, text)) {
            failed_ = true;
            error_ = errno;
            closed_ = true;
            wake();
        }
    }
    void wake() { stops_.wake(); }

    const Destination destination_;
    const cli::Format format_;
    const bool progress_;
    const bool watch_;
    const bool explain_;
    const text::EarlierScan* const earlier_;
    const bool data_on_terminal_;
    const bool redraws_;
    cli::console::Stops& stops_;

    std::mutex mutex_;
    bool closed_ = false;
    bool failed_ = false;
    int error_ = 0;
    bool complete_ = false;
    std::optional<std::string> run_failure_;
    double seconds_ = 0;
    bool bar_shown_ = false;
    std::size_t bar_width_ = 0;
    // A device found, as kept until the run ends: the texts that decide older_firmware.
    struct Kept {
        cli::Written device;  // older: as written first
        std::string product;  // as JSON Lines hold it
        std::string version;  // empty when too long to be read as one
    };
    std::vector<Kept> kept_;
    text::VersionIndex versions_;
    // The earlier scan's devices at addresses of the scan list, by index, and the addresses
    // that answered.
    struct Expected {
        const probe::DeviceRow* row;
        bool asked = false;  // its probe ran to its end
    };
    std::unordered_map<std::size_t, Expected> expected_;
    std::unordered_set<std::string> answered_;
    cli::Watch watch_state_;
    std::vector<probe::Outcome> outcomes_;  // the table's, until the scan ends
    text::OutcomeCounts counts_;
    cli::OutcomeWatch outcome_watch_;

    // Set by begin_pass before the pass's worker starts; read by the worker.
    Clock::time_point pass_start_{};
    double timeout_ = 0;
    std::size_t max_in_flight_ = 0;

    std::atomic<std::size_t> finished_{0};
    std::atomic<std::size_t> total_{0};
    std::atomic<std::size_t> devices_{0};
    std::atomic<std::size_t> unread_{0};
    std::atomic<long long> last_start_ms_{0};
};

// Waits until the deadline (or for ever) for Ctrl-C or a kin; returns its exit status, or 0.
int wait_for_stop(cli::console::Stops& stops, std::optional<Clock::time_point> deadline) {
    for (;;) {
        std::optional<std::chrono::milliseconds> wait;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return 0;
            wait = left;
        }
        if (const int code = stops.wait(wait); code != 0) return code;
    }
}

// Starts a pass's worker on the scan list (moved into it, or with keep a copy of it, for the
// next pass); a pass that cannot start is reported to the output as failed, an empty one as
// complete. Null when no worker runs.
std::unique_ptr<scan::Worker> start_worker(std::vector<std::string>& scan_list, bool keep,
                                           const probe::Settings& settings,
                                           const std::shared_ptr<Output>& output) {
    if (scan_list.empty()) {
        output->on_complete(0);
        return nullptr;
    }
    run_started = true;
    try {
        // 65,536 texts are 2 MB to copy: only a watch keeps the list.
        std::vector<std::string> list;
        if (keep) {
            list = scan_list;
        } else {
            list = std::move(scan_list);
        }
        return std::make_unique<scan::Worker>(std::move(list), settings, output);
    } catch (const std::bad_alloc&) {
        output->on_failed("out of memory");  // the copy of the list, for one
    } catch (const std::exception& e) {
        output->on_failed(e.what());
    }
    return nullptr;
}

// Waits until the pass completes, fails or is stopped, drawing the progress bar meanwhile;
// returns the stop's exit status, or 0.
int wait_for_pass(Output& output, cli::console::Stops& stops, bool show_progress,
                  Clock::time_point start) {
    auto last_draw = start - redraw_interval;
    while (!output.complete() && !output.failed() && !output.run_failure()) {
        const int stopped_by =
            stops.wait(show_progress ? std::optional(redraw_interval) : std::nullopt);
        if (stopped_by != 0) return stopped_by;
        const auto now = Clock::now();
        if (show_progress && now - last_draw >= redraw_interval) {
            last_draw = now;
            const double elapsed = std::chrono::duration<double>(now - start).count();
            output.draw(
                cli::progress_line(output.progress(elapsed), cli::console::terminal_width() - 1));
        }
    }
    return 0;
}

// After the pass: its worker ended (stopped unless it completed), what is written at the end (the
// table, the devices gone) and the summary line. Ends the program when the data's reader has
// closed the pipe.
void end_pass(const cli::Options& options, Output& output, std::unique_ptr<scan::Worker> worker,
              int pass, Clock::time_point start, bool stopped) {
    const bool watch = options.watch.has_value();
    const bool explain = options.settings.explain;
    if (output.pipe_closed()) {
        output.draw("");
        end_by_closed_pipe();  // the worker goes with the program: nothing is left to write
    }
    const bool complete = output.complete();
    if (!complete) {
        output.close();
        if (worker) worker->stop();
    }
    if (worker) worker->join();
    const double elapsed =
        output.seconds().value_or(std::chrono::duration<double>(Clock::now() - start).count());

    if (watch && complete && !explain) output.end_pass();
    if (options.format == cli::Format::table && !watch && !output.failed()) {
        if (explain) {
            std::string lines;
            for (const probe::Outcome& o : cli::sorted_outcomes(output.take_outcomes())) {
                lines += cli::outcome_line(o);
            }
            output.write(lines);
        }
    }
    if (!watch && !explain && !output.failed()) output.end_devices(complete, options.summary);
    output.draw("");
    if (output.pipe_closed()) end_by_closed_pipe();

    if (!options.quiet && !output.failed() && !output.run_failure()) {
        std::string line = explain ? output.outcome_summary()
                                   : cli::summary_line(output.progress(elapsed), stopped);
        if (watch) {
            line[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
            line = "Pass " + std::to_string(pass) + ": " + line;
        }
        std::fputs((line + "\n").c_str(), stderr);
    }
}

// The run's exit status, with the lines that say why it is not 0.
int run_status(int stopped_by, Output& output, const Destination& destination) {
    int code = stopped_by != 0 ? stopped_by : cli::exit_ok;
    if (const std::optional<std::string> reason = output.run_failure()) {
        // What was found is written; but the scan is not whole, and says so.
        print_error("the scan stopped before its end: " + *reason);
        code = cli::exit_failure;
    }
    if (output.failed()) {
        print_error("cannot write to " + destination.name + ": " + std::strerror(output.error()));
        code = cli::exit_failure;
    } else if (destination.owned && !cli::console::close_output(destination.fd)) {
        print_error("cannot write to " + destination.name + ": " + std::strerror(errno));
        code = cli::exit_failure;
    }
    return code;
}

int run_scan(const cli::Options& options, std::vector<std::string> scan_list,
             Destination destination, const text::EarlierScan* earlier) {
    probe::Settings settings = options.settings;
    const scan::DescriptorBudget budget = scan::fit_descriptor_limit(settings);
    if (budget.in_flight < options.settings.max_in_flight) {
        print_error("the open-file limit (" + std::to_string(budget.limit) + ") allows only " +
                    std::to_string(budget.in_flight) +
                    (budget.in_flight == 1 ? " probe" : " probes") + " in flight");
    }

    // Ctrl-C and its kin are taken on this thread, made ready before the worker starts.
    cli::console::Stops stops;
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (!stops.ready()) {
        print_error(std::string("cannot set up the run: ") + std::strerror(errno));
        return cli::exit_failure;
    }

    const bool watch = options.watch.has_value();
    const bool show_progress =
        !options.quiet && cli::console::is_terminal(cli::console::standard_error);
    auto output = std::make_shared<Output>(destination, options.format, show_progress, watch,
                                           settings.explain, earlier, stops);
    output->expect(scan_list);
    if (options.format == cli::Format::csv)
        output->write((options.csv_bom ? std::string(text::utf8_bom) : std::string()) +
                      cli::device_csv_header(earlier != nullptr));

    int stopped_by = 0;
    for (int pass = 1;; ++pass) {
        output->begin_pass(scan_list.size(), settings);
        const auto start = Clock::now();
        auto worker = start_worker(scan_list, watch, settings, output);
        stopped_by = wait_for_pass(*output, stops, show_progress, start);
        end_pass(options, *output, std::move(worker), pass, start, stopped_by != 0);
        if (!watch || stopped_by != 0 || output->failed() || output->run_failure()) break;
        stopped_by = wait_for_stop(stops, start + *options.watch);
        if (stopped_by != 0) break;
    }
    return run_status(stopped_by, *output, destination);
}

// The networks --local scans: this computer's, or those of the interface file that a test
// names in ORVENNA_DISCOVER_TEST_INTERFACES (the test seam; see cli/targets.h).
std::optional<std::vector<netif::Network>> local_networks() {
    const char* seam = std::getenv("ORVENNA_DISCOVER_TEST_INTERFACES");
    if (seam == nullptr) return netif::local_networks();
    std::ifstream file(seam, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const auto interfaces = cli::parse_interfaces(text.str());
    if (!file || !interfaces) {
        print_error(std::string("cannot read the interfaces of ") + seam);
        return std::nullopt;
    }
    return netif::networks(*interfaces);
}

// The earlier scan of --compare, read before anything is probed; nothing, with error set, when
// the file cannot be read or is no earlier scan. Reads at most text::earlier_file_limit bytes,
// 64 KiB at a time.
std::optional<text::EarlierScan> read_earlier(const std::string& name, std::string& error) {
    const std::u8string wide(name.begin(), name.end());
    const std::filesystem::path path(wide);  // UTF-8: the wide name on Windows
    std::error_code code;
    if (std::filesystem::is_directory(path, code)) {
        error = "it is a directory";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    text::EarlierReader reader;
    std::string chunk(64 * 1024, '\0');
    while (file) {
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(file.gcount())))) {
            error = reader.error();
            return std::nullopt;
        }
    }
    if (file.bad()) {
        error = "it cannot be read";
        return std::nullopt;
    }
    auto scan = reader.finish();
    if (!scan) error = reader.error();
    return scan;
}

int run_program(int argc, char** argv) {
    const std::vector<std::string> arguments = cli::console::arguments(argc, argv);
    std::vector<const char*> argument_texts;
    for (const std::string& argument : arguments) argument_texts.push_back(argument.c_str());
    const cli::CommandLine command_line =
        cli::parse_command_line(static_cast<int>(argument_texts.size()), argument_texts.data());
    std::fputs(command_line.out.c_str(), stdout);
    std::fputs(command_line.err.c_str(), stderr);
    if (!command_line.options) return command_line.exit_code;
    const cli::Options& options = *command_line.options;
    std::optional<TlsWarmUp> warm_up;
    if (!options.list) warm_up.emplace();

    std::vector<std::string> targets = options.targets;
    if (options.local) {
        const auto networks = local_networks();
        if (!networks) return cli::exit_failure;
        if (networks->empty()) print_error("this computer has no network to scan");
        for (const auto& network : *networks) {
            if (!options.quiet) {
                const std::string line = "scanning " + network.expression + " (" +
                                         text::escape_text(network.name) + ")\n";
                std::fputs(line.c_str(), stderr);
            }
            targets.push_back(network.expression);
        }
    }
    cli::Expansion expansion = cli::expand_targets(targets, options.max_addresses);
    if (!expansion.error.empty()) {
        print_error(expansion.error);
        if (expansion.invalid_target) std::fputs(cli::target_forms, stderr);
        return cli::exit_usage;
    }
    for (const auto& note : expansion.notes) print_error(note);
    std::vector<std::string> scan_list = std::move(expansion.addresses);

    std::optional<text::EarlierScan> earlier;
    if (!options.compare.empty()) {
        std::string error;
        earlier = read_earlier(options.compare, error);
        if (!earlier) {
            print_error("cannot compare with " + text::escape_text(options.compare) + ": " + error);
            return cli::exit_usage;
        }
    }

    Destination destination;
    if (!options.output.empty() && options.output != "-") {
        destination.fd = cli::console::open_output(options.output);
        destination.name = options.output;
        destination.owned = true;
        if (destination.fd < 0) {
            print_error("cannot open " + options.output + ": " + std::strerror(errno));
            return cli::exit_failure;
        }
    }

    if (options.list) {
#ifdef SIGPIPE
        std::signal(SIGPIPE, SIG_IGN);
#endif
        // Written in pieces: a list of millions of addresses needs no copy of itself.
        std::string text;
        bool written = true;
        for (std::size_t i = 0; written && i < scan_list.size(); ++i) {
            text += scan_list[i];
            text += '\n';
            if (text.size() >= 64 * 1024 || i + 1 == scan_list.size()) {
                written = write_all(destination.fd, text);
                text.clear();
            }
        }
        if (!written && errno == EPIPE) end_by_closed_pipe();
        if (!written || (destination.owned && !cli::console::close_output(destination.fd))) {
            print_error("cannot write to " + destination.name + ": " + std::strerror(errno));
            return cli::exit_failure;
        }
        return cli::exit_ok;
    }
    return run_scan(options, std::move(scan_list), std::move(destination),
                    earlier ? &*earlier : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // First: OpenSSL's allocations go through the guard only if it comes before them.
    scan::guard_memory();
    default_terminate = std::set_terminate(on_terminate);
    try {
        return run_program(argc, argv);
    } catch (const std::bad_alloc&) {
        // Outside a run (which says so itself): the line needs no memory of its own.
        std::fputs("orvenna-discover: out of memory\n", stderr);
        return cli::exit_failure;
    } catch (const std::exception& e) {
        // The system's own failure (a worker's stop or join: see scan::Worker), said and ended
        // rather than left to end the program by std::terminate.
        std::fprintf(stderr, "orvenna-discover: internal error: %s\n", e.what());
        return cli::exit_failure;
    }
}
