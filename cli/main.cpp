// orvenna-discover: the scan engine of the window, headless, for terminals and scripts.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/progress.h"
#include "cli/text.h"
#include "iprule/iprule.h"
#include "scan/engine.h"
#include "text/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto redraw_interval = std::chrono::milliseconds(100);  // at most ten redraws a second

void print_error(const std::string& text) {
    const std::string line = "orvenna-discover: " + text + "\n";
    std::fputs(line.c_str(), stderr);
}

// Writes all of text, or fails with errno set. Signals are blocked on every thread of a scan, so
// a write is never cut short by one.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// OpenSSL's first TLS context costs milliseconds (providers, algorithm tables); made once on a
// thread of its own while the expression is expanded and the first connects go out, it is off
// the way to the first probe. The run's own context, made when the first address accepts,
// reuses what it loaded. The thread starts with every signal blocked, so that Ctrl-C is never
// delivered to it.
class TlsWarmUp {
public:
    TlsWarmUp() {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        thread_ = std::thread([] { SSL_CTX_free(SSL_CTX_new(TLS_client_method())); });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~TlsWarmUp() { thread_.join(); }
    TlsWarmUp(const TlsWarmUp&) = delete;
    TlsWarmUp& operator=(const TlsWarmUp&) = delete;

private:
    std::thread thread_;
};

// Where the data goes: standard output or the -o file.
struct Destination {
    int fd = STDOUT_FILENO;
    std::string name = "standard output";
    bool owned = false;
};

// The run's events, on the worker thread, turned into output; the main thread draws progress
// through the same lock so that a bar never lands in the middle of a data line on a terminal.
class Output : public scan::Events {
public:
    Output(Destination destination, cli::Format format, bool progress, int wake_fd)
        : destination_(std::move(destination)),
          format_(format),
          progress_(progress),
          data_on_terminal_(::isatty(destination_.fd) == 1),
          wake_fd_(wake_fd) {}

    // Worker thread.
    void on_row(probe::DeviceRow row) override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        devices_.fetch_add(1, std::memory_order_relaxed);
        if (format_ == cli::Format::table) {
            rows_.push_back(std::move(row));
            return;
        }
        write_locked(format_ == cli::Format::jsonl ? cli::json_line(row) : text::csv_line(row));
    }
    void on_bad_resp_json() override {}  // a diagnostic of the window; data only goes out here
    void on_progress(std::size_t finished, std::size_t total) override {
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
    int error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    std::optional<double> seconds() {
        std::lock_guard lock(mutex_);
        if (!complete_) return std::nullopt;
        return seconds_;
    }
    std::vector<probe::DeviceRow> rows() {
        std::lock_guard lock(mutex_);
        return rows_;
    }
    cli::Progress progress(double elapsed) const {
        return {finished_.load(std::memory_order_relaxed), total_.load(std::memory_order_relaxed),
                devices_.load(std::memory_order_relaxed), elapsed};
    }
    void set_total(std::size_t total) { total_.store(total, std::memory_order_relaxed); }

    // Main thread: redraws the bar, or takes it away (line empty).
    void draw(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (!progress_) return;
        const std::string text = "\r" + line + "\x1b[K";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        bar_shown_ = !line.empty();
    }

private:
    void write_locked(const std::string& text) {
        if (failed_) return;
        if (bar_shown_ && data_on_terminal_) {
            std::fputs("\r\x1b[K", stderr);
            std::fflush(stderr);
            bar_shown_ = false;
        }
        if (!write_all(destination_.fd, text)) {
            failed_ = true;
            error_ = errno;
            closed_ = true;
            wake();
        }
    }
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

    const Destination destination_;
    const cli::Format format_;
    const bool progress_;
    const bool data_on_terminal_;
    const int wake_fd_;

    std::mutex mutex_;
    bool closed_ = false;
    bool failed_ = false;
    int error_ = 0;
    bool complete_ = false;
    std::optional<std::string> run_failure_;
    double seconds_ = 0;
    bool bar_shown_ = false;
    std::vector<probe::DeviceRow> rows_;

    std::atomic<std::size_t> finished_{0};
    std::atomic<std::size_t> total_{0};
    std::atomic<std::size_t> devices_{0};
};

std::size_t terminal_width() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

int run_scan(const cli::Options& options, std::vector<std::string> scan_list,
             Destination destination) {
    probe::Settings settings = options.settings;
    const scan::DescriptorBudget budget = scan::fit_descriptor_limit(settings);
    if (budget.in_flight < options.settings.max_in_flight) {
        print_error("the open-file limit (" + std::to_string(budget.limit) + ") allows only " +
                    std::to_string(budget.in_flight) + " probes in flight");
    }

    // Ctrl-C and its kin are taken on this thread through a descriptor; blocked before the
    // worker starts, they are blocked there too and never interrupt a write.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd < 0 || wake_fd < 0) {
        print_error(std::string("cannot set up the run: ") + std::strerror(errno));
        return cli::exit_failure;
    }

    const bool show_progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
    const std::string name = destination.name;
    auto output = std::make_shared<Output>(destination, options.format, show_progress, wake_fd);
    output->set_total(scan_list.size());
    if (options.format == cli::Format::csv) output->write(text::csv_header());

    const auto start = Clock::now();
    std::unique_ptr<scan::Worker> worker;
    if (!scan_list.empty()) {
        try {
            worker = std::make_unique<scan::Worker>(std::move(scan_list), settings, output);
        } catch (const std::exception& e) {
            output->on_failed(e.what());
        }
    } else {
        output->on_complete(0);
    }

    int stopped_by = 0;
    auto last_draw = start - redraw_interval;
    while (!output->complete() && !output->failed() && !output->run_failure()) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int wait_ms = show_progress ? 100 : -1;
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof info) == sizeof info) {
                stopped_by = static_cast<int>(info.ssi_signo);
                break;
            }
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
        }
        const auto now = Clock::now();
        if (show_progress && now - last_draw >= redraw_interval) {
            last_draw = now;
            const double elapsed = std::chrono::duration<double>(now - start).count();
            std::string line = cli::progress_line(output->progress(elapsed), terminal_width() - 1);
            output->draw(line);
        }
    }

    if (!output->complete()) {
        output->close();
        if (worker) worker->stop();
    }
    if (worker) worker->join();
    const double elapsed = output->seconds().value_or(
        std::chrono::duration<double>(Clock::now() - start).count());

    if (options.format == cli::Format::table && !output->failed()) {
        output->write(cli::table(cli::sorted_by_address(output->rows())));
    }
    output->draw("");

    int code = stopped_by != 0 ? 128 + stopped_by : cli::exit_ok;
    if (const std::optional<std::string> reason = output->run_failure()) {
        // What was found is written; but the scan is not whole, and says so.
        print_error("the scan stopped before its end: " + *reason);
        code = cli::exit_failure;
    }
    if (output->failed()) {
        if (output->error() != EPIPE) {
            print_error("cannot write to " + name + ": " + std::strerror(output->error()));
        }
        code = cli::exit_failure;
    } else if (destination.owned && ::close(destination.fd) != 0) {
        print_error("cannot write to " + name + ": " + std::strerror(errno));
        code = cli::exit_failure;
    }
    if (!options.quiet && code != cli::exit_failure) {
        const std::string line = cli::summary_line(output->progress(elapsed), stopped_by != 0);
        std::fputs((line + "\n").c_str(), stderr);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const cli::CommandLine command_line = cli::parse_command_line(argc, argv);
    std::fputs(command_line.out.c_str(), stdout);
    std::fputs(command_line.err.c_str(), stderr);
    if (!command_line.options) return command_line.exit_code;
    const cli::Options& options = *command_line.options;
    std::optional<TlsWarmUp> warm_up;
    if (!options.list) warm_up.emplace();

    if (!iprule::ip_check(options.expression)) {
        std::fputs("Invalid IP !\n", stderr);
        std::fputs((std::string(iprule::ip_rule) + "\n").c_str(), stderr);
        return cli::exit_usage;
    }
    std::vector<std::string> scan_list = iprule::scan_list(options.expression);

    Destination destination;
    if (!options.output.empty() && options.output != "-") {
        destination.fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                0666);
        destination.name = options.output;
        destination.owned = true;
        if (destination.fd < 0) {
            print_error("cannot open " + options.output + ": " + std::strerror(errno));
            return cli::exit_failure;
        }
    }

    if (options.list) {
        std::signal(SIGPIPE, SIG_IGN);
        std::string text;
        for (const auto& address : scan_list) text += address + '\n';
        if (!write_all(destination.fd, text) || (destination.owned && ::close(destination.fd))) {
            if (errno != EPIPE) {
                print_error("cannot write to " + destination.name + ": " + std::strerror(errno));
            }
            return cli::exit_failure;
        }
        return cli::exit_ok;
    }
    return run_scan(options, std::move(scan_list), std::move(destination));
}
