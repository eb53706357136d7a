// No device costs another its row: a run with flooding peers among its addresses still finds
// every good device beside them, also with a CPU-bound neighbour on the worker's own CPU, and each
// flood is ended by the bound it passes, not by its deadline.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devicesim/sim.h"
#include "iprule/iprule.h"
#include "scan/engine.h"
#include "tests/support/test_port.h"

namespace {

using namespace std::chrono_literals;
using devicesim::Group;
using devicesim::Kind;

// Addresses of this test: 127.0.12.x, on the program's own port.
const std::uint16_t port = test_support::test_port();
// Long enough for the good devices' own work on a loaded machine under a sanitizer: the byte-a-time
// replies are some 150 timer waits of the simulator's one thread, which took up to 3 s there with
// no flood at all (a 3 s deadline then lost every good device at once, all of them being served
// at the same pace). A flood left unbounded still costs them their rows well within it.
constexpr auto timeout = 6s;

struct Collected final : scan::Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> found;
    std::map<std::string, probe::Outcome> outcomes;  // by address
    std::optional<double> seconds;
    std::string failed;

    void on_row(probe::DeviceRow row) override {
        std::lock_guard lock(mutex);
        found.insert(row.ip);
    }
    void on_outcome(const probe::Outcome& outcome) override {
        std::lock_guard lock(mutex);
        outcomes.emplace(outcome.ip, outcome);
    }
    void on_bad_resp_json() override {}
    void on_progress(std::size_t, std::size_t) override {}
    void on_complete(double s) override {
        std::lock_guard lock(mutex);
        seconds = s;
        cv.notify_all();
    }
    void on_failed(std::string reason) override {
        std::lock_guard lock(mutex);
        failed = std::move(reason);
        cv.notify_all();
    }
};

// A thread that keeps one CPU busy until it is destroyed.
class BusyLoop {
  public:
    BusyLoop()
        : thread_([this] {
              while (!stop_.load(std::memory_order_relaxed)) {
              }
          }) {}
    ~BusyLoop() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Pins the calling thread to one CPU while it lives: threads it starts meanwhile inherit that.
class PinnedHere {
  public:
    PinnedHere() {
        pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ~PinnedHere() { pthread_setaffinity_np(pthread_self(), sizeof before_, &before_); }

  private:
    cpu_set_t before_{};
};

// The good devices: ten that send a large reply in small records (some 340 records with data, more
// than a probe allows records without data, and little enough work for a loaded CPU), five that
// send theirs one byte at a time, and one that never answers (the run's end waits for its
// deadline).
constexpr const char* large_replies = "127.0.12.1-10";
constexpr const char* slow_replies = "127.0.12.11-15";
constexpr const char* silent = "127.0.12.16";
constexpr const char* floods = "127.0.12.101-104";

// A flooding peer and the bound that must end its probe (the reason an explaining run gives).
struct Flood {
    Group group;  // its addresses are filled in
    const char* ended_by;
};
constexpr const char* message_bound = "the device sent too many TLS messages after the handshake";
constexpr const char* record_bound = "the device sent too many TLS records without data";
const Flood hello_requests{Group{.kind = Kind::renegotiate}, message_bound};
const Flood key_updates{Group{.kind = Kind::key_update}, message_bound};
const Flood tickets{Group{.kind = Kind::tickets}, message_bound};
// Tickets of 6 KB in records of 512 bytes: past the records without data long before the 32
// messages (some 12 records a ticket), and more records than the deadline lets through.
const Flood ticket_records{Group{.kind = Kind::tickets, .pad = 6000, .count = 1u << 24},
                           record_bound};

struct Case {
    const char* what;
    std::vector<Flood> flood;  // one per flooding address, cycled
    bool busy_neighbour;
};

TEST(scan_isolation, floods_beside_good_devices_cost_them_nothing) {
    const Case cases[] = {
        {"no flood", {}, false},
        {"four HelloRequest floods", {hello_requests}, false},
        {"four KeyUpdate floods", {key_updates}, false},
        {"four session ticket floods", {tickets}, false},
        {"four floods of ticket records", {ticket_records}, false},
        {"every flood, a busy CPU beside the worker",
         {hello_requests, key_updates, tickets, ticket_records},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        devicesim::Options options{
            .port = port,
            .groups = {Group{.addresses = large_replies, .pad = 16 * 1024, .record_bytes = 48},
                       Group{.addresses = slow_replies,
                             .kind = Kind::slow,
                             .name = "W5",
                             .firmware = "1",
                             .mac = "m",
                             .interval = 6ms},
                       Group{.addresses = silent, .kind = Kind::silent}}};
        const std::vector<std::string> flooding = iprule::scan_list(floods);
        for (std::size_t i = 0; i < flooding.size() && !c.flood.empty(); ++i) {
            options.groups.push_back(c.flood[i % c.flood.size()].group);
            options.groups.back().addresses = flooding[i];
        }
        devicesim::Simulator simulator(options);
        ASSERT_EQ(simulator.start(), "");

        std::vector<std::string> scan_list = iprule::scan_list(floods);
        for (const char* good : {large_replies, slow_replies, silent}) {
            for (std::string& ip : iprule::scan_list(good)) scan_list.push_back(std::move(ip));
        }
        auto events = std::make_shared<Collected>();
        std::optional<BusyLoop> busy;
        std::optional<scan::Worker> worker;
        {
            // The worker thread, and the busy loop if any, on this thread's first CPU.
            const PinnedHere pinned;
            if (c.busy_neighbour) busy.emplace();
            worker.emplace(scan_list,
                           probe::Settings{.port = port, .timeout = timeout, .explain = true},
                           events);
        }
        {
            std::unique_lock lock(events->mutex);
            ASSERT_TRUE(events->cv.wait_for(
                lock, 120s, [&] { return events->seconds || !events->failed.empty(); }));
        }
        worker.reset();
        busy.reset();
        EXPECT_EQ(events->failed, "");

        ASSERT_TRUE(events->seconds);

        // How each probe ended, told by the probe itself, so that no bound here is a time: every
        // good device found within the deadline it shares with the floods (a loop that a flood
        // held would lose them to it), every flood ended by the bound it passed (one left
        // unbounded would end at its deadline, or by another bound), the silent device at its
        // deadline.
        std::map<std::string, std::string> expected;  // address: ending, and the reason if any
        for (const char* good : {large_replies, slow_replies}) {
            for (const std::string& ip : iprule::scan_list(good)) expected[ip] = "found";
        }
        expected[silent] = "timed_out";
        for (std::size_t i = 0; i < flooding.size(); ++i) {
            expected[flooding[i]] = c.flood.empty() ? "refused"
                                                    : std::string("tls_failure: ") +
                                                          c.flood[i % c.flood.size()].ended_by;
        }
        std::map<std::string, std::string> ended;
        for (const auto& [ip, outcome] : events->outcomes) {
            std::string& text = ended[ip] = std::string(probe::ending_name(outcome.ending));
            if (outcome.ending == probe::Ending::tls_failure) text += ": " + outcome.detail;
        }
        EXPECT_EQ(ended, expected);
        std::set<std::string> listed;
        for (const auto& [ip, ending] : expected) {
            if (ending == "found") listed.insert(ip);
        }
        EXPECT_EQ(events->found, listed);
    }
}

// 250 devices whose records are 1 MB each, all at once: the command line holds no more than the
// run's memory ceiling in replies (before it, 250 such devices took it to 216 MB), and every
// device is found (the timeout is long, so that a loaded machine loses none to its deadline).
// 127.0.15.x.
TEST(scan_isolation, replies_at_their_caps_stay_within_the_run_s_memory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory is no measure of the program's";
#else
    devicesim::Simulator simulator(devicesim::Options{
        .port = port, .groups = {Group{.addresses = "127.0.15.1-250", .pad = 1000 * 1000}}});
    ASSERT_EQ(simulator.start(), "");

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string port_text = std::to_string(port);
    const char* argv[] = {DISCOVER_CLI, "--port", port_text.c_str(), "--timeout", "120", "--format",
                          "jsonl",      "-q",     "127.0.15.1-250",  nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, DISCOVER_CLI, &actions, nullptr, const_cast<char* const*>(argv),
                            environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::size_t lines = 0;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lines, 250u);
    // The ceiling (64 MiB), the TLS buffers of 250 connections (some 70 KiB each), one record
    // being parsed and the program itself: about 105 MB measured.
    EXPECT_LT(usage.ru_maxrss, 140 * 1024) << "peak RSS, KiB";
#endif
}

}  // namespace
