// A scan under a given open-file limit, in a process of its own: the test runs this program
// with the limit and reads one line of what the run did.
//
//     scan_limit_child SOFT HARD PORT EXPRESSION [unfitted|state]
//
// sets the open-file limit to SOFT (HARD the hard one), fits the run to it as the command line
// does (unless unfitted: then 500 probes in flight whatever the limit), scans, and prints
// "in_flight=N rows=R finished=F complete" or "... failed: REASON". With state, the run is the
// window's: the toggle of a RunState, which fits itself, on a stand-in window, and N is what the
// state made of its settings. The descriptors inherited from the test are closed first, so that the
// limit is the program's own.

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fake_window.h"
#include "iprule/iprule.h"
#include "scan/engine.h"
#include "scan/scan.h"

namespace {

struct Tally final : scan::Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t rows = 0;
    std::size_t finished = 0;
    bool complete = false;
    std::optional<std::string> failure;

    void on_row(probe::DeviceRow) override {
        std::lock_guard lock(mutex);
        ++rows;
    }
    void on_bad_resp_json() override {}
    void on_progress(std::size_t done, std::size_t) override {
        std::lock_guard lock(mutex);
        finished = done;
    }
    void on_complete(double) override {
        std::lock_guard lock(mutex);
        complete = true;
        cv.notify_all();
    }
    void on_failed(std::string reason) override {
        std::lock_guard lock(mutex);
        failure = std::move(reason);
        cv.notify_all();
    }
};

// The window's road: the state's toggle, drained on this thread as the GUI thread would.
std::string run_state(const probe::Settings& settings, const char* expression) {
    scan::RunState state;  // fitted as it is made: only the test's port and deadline are set
    state.settings.port = settings.port;
    state.settings.timeout = settings.timeout;
    state.diagnostics = [](std::string_view) {};
    scan_test::FakeWindow window;
    window.entry = expression;
    scan::deviceScan(state, window);
    const auto ended = [&] { return window.caption == "Scan"; };
    window.pump(state, ended, std::chrono::seconds(100));
    scan::shutdown(state);
    return "in_flight=" + std::to_string(state.settings.max_in_flight) +
           " rows=" + std::to_string(window.rows.size()) +
           " finished=" + std::to_string(state.finish_cnt) +
           (window.failures.empty() ? " complete" : " failed: " + window.failures.front());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 2;
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    const rlimit limit{std::strtoul(argv[1], nullptr, 10), std::strtoul(argv[2], nullptr, 10)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;

    probe::Settings settings{.port = static_cast<std::uint16_t>(std::atoi(argv[3])),
                             .timeout = std::chrono::seconds(5)};
    const std::string mode = argc == 6 ? argv[5] : "";
    if (mode == "state") {
        std::printf("%s\n", run_state(settings, argv[4]).c_str());
        return 0;
    }
    if (mode != "unfitted") scan::fit_descriptor_limit(settings);
    const std::string in_flight = "in_flight=" + std::to_string(settings.max_in_flight) + " ";
    auto tally = std::make_shared<Tally>();
    std::string line;
    try {
        scan::Worker worker(iprule::scan_list(argv[4]), settings, tally);
        std::unique_lock lock(tally->mutex);
        tally->cv.wait(lock, [&] { return tally->complete || tally->failure; });
        line = in_flight + "rows=" + std::to_string(tally->rows) +
               " finished=" + std::to_string(tally->finished) +
               (tally->failure ? " failed: " + *tally->failure : " complete");
    } catch (const std::exception& e) {
        line = in_flight + "rows=0 finished=0 failed: " + std::string(e.what());
    }
    std::printf("%s\n", line.c_str());
    return 0;
}
