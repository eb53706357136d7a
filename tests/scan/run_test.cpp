#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "devicesim/sim.h"
#include "fake_window.h"
#include "iprule/iprule.h"
#include "scan/engine.h"
#include "scan/scan.h"
#include "skips.h"
#include "tests/support/silent_listener.h"
#include "tests/support/test_port.h"
#include "tests/support/throwing_stop.h"

namespace {

using namespace std::chrono_literals;
using scan_test::FakeWindow;
using scan_test::Lines;
using test_support::ThrowingStop;

// Addresses of this test binary: 127.0.5.x. Nothing listens on the test port unless a test
// opens a silent listener, so every other address refuses at once.
const std::uint16_t test_port = test_support::test_port();

struct SilentListener : test_support::SilentListener {
    explicit SilentListener(const char* ip) : test_support::SilentListener(ip, test_port) {}
};

struct Run : ::testing::Test {
    scan::RunState state;
    FakeWindow window;
    Lines lines;

    Run() {
        state.settings.port = test_port;
        state.settings.timeout = 10s;  // longer than any test waits: silent devices stay pending
        state.diagnostics = lines.sink();
    }
    ~Run() override { scan::shutdown(state); }

    void scan(const std::string& entry) {
        window.entry = entry;
        scan::deviceScan(state, window);
    }
    bool finished() { return window.caption == "Scan"; }
};

TEST_F(Run, invalid_expression_shows_the_error_box_and_keeps_the_last_results) {
    window.rows.push_back({"127.0.5.1", "W1", "1.0", "None"});
    window.status = "Finished. Scanned 1 devices.";
    state.ip_list = {"127.0.5.1"};
    state.IPlistNoRepeat = {"127.0.5.1"};
    state.finish_cnt = state.total_cnt = 1;
    scan(std::string(iprule::ip_rule));
    EXPECT_EQ(window.caption, "Scan");
    EXPECT_EQ(window.rows.size(), 1u);
    EXPECT_EQ(window.status, "Finished. Scanned 1 devices.");
    EXPECT_TRUE(window.schedule.empty());  // no progress step, not even the clearing one
    EXPECT_EQ(state.IPlistNoRepeat, std::vector<std::string>{"127.0.5.1"});
    EXPECT_EQ(state.finish_cnt, 1u);
    EXPECT_EQ(state.total_cnt, 1u);
    ASSERT_EQ(window.errors.size(), 1u);
    EXPECT_EQ(window.errors[0],
              "Orvenna Discovery Tool|Invalid IP !\nIP rule: 192.168.1,3,7,5-10.2-10,15-200\n\n"
              "Type the addresses to scan in place of the rule.");
    EXPECT_EQ(lines.snapshot(),
              std::vector<std::string>{"ip_range= IP rule: 192.168.1,3,7,5-10.2-10,15-200"});
    EXPECT_EQ(state.th, nullptr);
}

TEST_F(Run, expression_without_addresses_ends_at_once) {
    scan("127.0.5.300");
    EXPECT_EQ(window.caption, "Scan");
    EXPECT_EQ(window.status, "Finished. Scanned 0 devices.");
    EXPECT_EQ(state.total_cnt, 0u);
    EXPECT_TRUE(window.errors.empty());
}

TEST_F(Run, refused_addresses_all_finish_and_the_run_reports_once) {
    scan("127.0.5.1-20, 5");  // 5 twice: probed once
    EXPECT_EQ(window.caption, "Stop");
    EXPECT_EQ(state.ip_list.size(), 21u);
    EXPECT_EQ(state.total_cnt, 20u);
    ASSERT_TRUE(window.pump(state, [&] { return finished(); }));

    EXPECT_EQ(state.finish_cnt, 20u);
    EXPECT_EQ(window.schedule.back(), (std::pair<std::size_t, std::size_t>{20, 20}));
    EXPECT_EQ(window.status, "Finished. Scanned 0 devices.");
    const auto out = lines.snapshot();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "ip_range= 127.0.5.1-20, 5");
    EXPECT_EQ(out[1].rfind("task complete, take time=", 0), 0u) << out[1];
    EXPECT_NE(out[1].find(", treeview_cnt= 0, ip_cnt=20"), std::string::npos) << out[1];
    // Progress steps arrive in order, each count once.
    for (std::size_t i = 1; i < window.schedule.size(); ++i) {
        EXPECT_LT(window.schedule[i - 1].first, window.schedule[i].first);
    }
}

TEST_F(Run, stop_keeps_the_percentage_and_nothing_of_the_run_arrives_afterwards) {
    std::vector<std::unique_ptr<SilentListener>> silent;
    for (int i = 4; i <= 8; ++i) {
        silent.push_back(
            std::make_unique<SilentListener>(("127.0.5." + std::to_string(i)).c_str()));
        ASSERT_TRUE(silent.back()->ok());
    }
    scan("127.0.5.1-8");
    ASSERT_TRUE(window.pump(state, [&] { return state.finish_cnt == 3; }));
    window.status = "37.5%";          // the fake's own text is not the window's
    scan::deviceScan(state, window);  // Stop
    EXPECT_EQ(window.caption, "Scan");
    EXPECT_EQ(window.status, "37.5%. Scanned 0 devices.");
    EXPECT_EQ(state.th, nullptr);

    const auto steps = window.schedule.size();
    std::this_thread::sleep_for(100ms);
    scan::drain(state, window);
    EXPECT_EQ(window.schedule.size(), steps);
    EXPECT_EQ(lines.snapshot().size(), 1u);  // no summary line for a stopped run
}

// The window learns which probes ran to their end: a device's and a refusal's did, a silent
// device's that Stop cut short did not; a run that finishes asked every address.
TEST_F(Run, the_window_learns_which_probes_ran_to_their_end) {
    devicesim::Simulator devices(devicesim::Options{
        .port = test_port, .groups = {devicesim::Group{.addresses = "127.0.5.91"}}});
    ASSERT_EQ(devices.start(), "");
    SilentListener silent("127.0.5.93");
    ASSERT_TRUE(silent.ok());
    scan("127.0.5.91-94");
    ASSERT_TRUE(window.pump(state, [&] { return state.finish_cnt == 3; }));
    scan::deviceScan(state, window);  // Stop
    EXPECT_EQ(state.IPlistNoRepeat,
              (std::vector<std::string>{"127.0.5.91", "127.0.5.92", "127.0.5.93", "127.0.5.94"}));
    EXPECT_EQ(state.asked, (std::vector<bool>{true, true, false, true}));
    ASSERT_EQ(window.rows.size(), 1u);
    EXPECT_EQ(window.rows[0].ip, "127.0.5.91");

    scan("127.0.5.91-92");
    ASSERT_TRUE(window.pump(state, [&] { return finished(); }));
    EXPECT_EQ(state.asked, (std::vector<bool>{true, true}));
}

// Everything a run reported waits undrained until after Stop: none of it reaches the window,
// and none of its "bad resp json" lines is written.
TEST_F(Run, events_queued_before_stop_never_reach_the_window) {
    devicesim::Simulator bad_record(devicesim::Options{
        .port = test_port,
        .groups = {devicesim::Group{
            .addresses = "127.0.5.80", .kind = devicesim::Kind::reply, .record = "{}"}}});
    ASSERT_EQ(bad_record.start(), "");
    scan("127.0.5.60-80");  // refused at once, but for the bad record
    ASSERT_TRUE(state.th);
    for (int i = 0; i < 2000 && !state.th->done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(state.th->done());  // every probe has reported; nothing drained yet
    const auto steps = window.schedule.size();
    scan::deviceScan(state, window);  // Stop
    scan::drain(state, window);
    EXPECT_EQ(window.schedule.size(), steps);
    EXPECT_EQ(state.finish_cnt, 0u);
    EXPECT_EQ(lines.snapshot().size(), 1u);  // the ip_range line only: no summary
}

TEST_F(Run, stop_before_any_probe_finished_keeps_ready) {
    SilentListener silent("127.0.5.30");
    ASSERT_TRUE(silent.ok());
    scan("127.0.5.30");
    scan::deviceScan(state, window);
    EXPECT_EQ(window.caption, "Scan");
    EXPECT_EQ(window.status, "Ready");
}

TEST_F(Run, restart_right_after_stop_never_mixes_the_runs) {
    SilentListener silent("127.0.5.40");
    ASSERT_TRUE(silent.ok());
    scan("127.0.5.40-60");
    ASSERT_TRUE(window.pump(state, [&] { return state.finish_cnt >= 5; }));
    scan::deviceScan(state, window);  // Stop
    scan("127.0.5.100-102");
    EXPECT_EQ(state.finish_cnt, 0u);
    EXPECT_EQ(state.total_cnt, 3u);
    ASSERT_TRUE(window.pump(state, [&] { return finished(); }));
    EXPECT_EQ(state.finish_cnt, 3u);
    // After the clearing step (0 of 1), only the second run's steps, counting to 3 of 3.
    const auto clear = std::find(window.schedule.rbegin(), window.schedule.rend(),
                                 std::pair<std::size_t, std::size_t>{0, 1});
    ASSERT_NE(clear, window.schedule.rend());
    for (auto it = window.schedule.rbegin(); it != clear; ++it) EXPECT_EQ(it->second, 3u);
}

// Each cycle makes a run's loop on this thread while the last one's goes on its worker thread:
// on Windows a handle closed twice by a loop's teardown was then another loop's, and a later Stop
// threw ("pqcs: Invalid handle") or a join failed.
TEST_F(Run, quick_scan_stop_cycles_leave_no_stale_events) {
    SilentListener silent("127.0.5.200");
    ASSERT_TRUE(silent.ok());
    for (int i = 0; i < 200; ++i) {
        scan("127.0.5.190-210");
        scan::drain(state, window);
        scan::deviceScan(state, window);  // Stop
    }
    scan("127.0.5.150-151");
    ASSERT_TRUE(window.pump(state, [&] { return finished(); }));
    EXPECT_EQ(state.finish_cnt, 2u);
    EXPECT_EQ(window.schedule.back(), (std::pair<std::size_t, std::size_t>{2, 2}));
}

// A stop that throws is one diagnostic line, whoever stops the run: the run ends for the window
// all the same, with its rows and status as a Stop leaves them, and the next run works.
TEST_F(Run, a_stop_that_throws_is_one_line_and_the_run_ends_all_the_same) {
    devicesim::Simulator devices(devicesim::Options{
        .port = test_port, .groups = {devicesim::Group{.addresses = "127.0.5.120-121"}}});
    ASSERT_EQ(devices.start(), "");
    SilentListener silent("127.0.5.122");
    ASSERT_TRUE(silent.ok());
    const std::string stop_failed = std::string("stop failed: ") + ThrowingStop::what;
    const struct {
        const char* who;
        std::function<void()> stop;
        const char* caption;
        const char* status;
    } stoppers[] = {
        {"Stop", [&] { scan::deviceScan(state, window); }, "Scan", "66.7%. Scanned 2 devices."},
        // The window leaves its caption and status as they are when it goes.
        {"the window closing", [&] { scan::shutdown(state); }, "Stop", "66.7%"},
    };
    for (const auto& [who, stop, caption, status] : stoppers) {
        SCOPED_TRACE(who);
        window.caption = "Scan";
        lines.lines.clear();
        scan("127.0.5.120-122");
        ASSERT_TRUE(window.pump(state, [&] { return state.finish_cnt == 2; }));
        window.status = "66.7%";  // the fake's own text is not the window's
        {
            const ThrowingStop fault;
            stop();
        }
        EXPECT_EQ(state.th, nullptr);
        EXPECT_EQ(window.caption, caption);
        EXPECT_EQ(window.status, status);
        EXPECT_EQ(window.rows.size(), 2u);
        const auto steps = window.schedule.size();
        std::this_thread::sleep_for(100ms);
        scan::drain(state, window);
        EXPECT_EQ(window.schedule.size(), steps);  // nothing of the stopped run
        const auto said = lines.snapshot();
        ASSERT_EQ(said.size(), 2u);  // ip_range, and the one line
        EXPECT_EQ(said[1], stop_failed);
    }
    window.caption = "Scan";
    scan("127.0.5.120-121");
    ASSERT_TRUE(window.pump(state, [&] { return finished(); }));
    EXPECT_EQ(window.rows.size(), 2u);
    EXPECT_EQ(state.finish_cnt, 2u);
}

// A worker destroyed while its stop throws neither throws nor ends the program: it joins.
TEST(scan_worker, destroyed_while_its_stop_throws_it_still_joins) {
    SilentListener silent("127.0.5.123");
    ASSERT_TRUE(silent.ok());
    struct Quiet final : scan::Events {
        void on_row(probe::DeviceRow) override {}
        void on_bad_resp_json() override {}
        void on_progress(std::size_t, std::size_t) override {}
        void on_complete(double) override {}
        void on_failed(std::string) override {}
    };
    const ThrowingStop fault;
    auto worker = std::make_unique<scan::Worker>(std::vector<std::string>{"127.0.5.123"},
                                                 probe::Settings{.port = test_port, .timeout = 30s},
                                                 std::make_shared<Quiet>());
    std::this_thread::sleep_for(100ms);  // the probe waits for its silent peer
    EXPECT_FALSE(worker->done());
    worker.reset();
}

// Notes, at the first progress step, how many connections the listeners have had. A probe holds
// its slot until its progress step has returned, so no probe has taken a slot since the first
// max_in_flight did.
struct FirstStep final : scan::Events {
    std::function<std::size_t()> connections;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::size_t> connections_at_first_step;

    void on_row(probe::DeviceRow) override {}
    void on_bad_resp_json() override {}
    void on_progress(std::size_t, std::size_t) override {
        std::lock_guard lock(mutex);
        if (!connections_at_first_step) connections_at_first_step = connections();
        cv.notify_all();
    }
    void on_complete(double) override {}
    void on_failed(std::string) override {}
};

TEST(scan_worker, holds_max_in_flight_probes_and_no_more) {
    std::vector<std::unique_ptr<SilentListener>> silent;  // each waits for its deadline
    for (int i = 110; i <= 117; ++i) {
        silent.push_back(
            std::make_unique<SilentListener>(("127.0.5." + std::to_string(i)).c_str()));
        ASSERT_TRUE(silent.back()->ok());
    }
    auto events = std::make_shared<FirstStep>();
    events->connections = [&silent] {
        std::size_t n = 0;
        for (const auto& listener : silent) n += listener->queued();
        return n;
    };
    scan::Worker worker(iprule::scan_list("127.0.5.110-117"),
                        probe::Settings{.port = test_port, .timeout = 1s, .max_in_flight = 4},
                        events);
    {
        std::unique_lock lock(events->mutex);
        ASSERT_TRUE(events->cv.wait_for(
            lock, 60s, [&] { return events->connections_at_first_step.has_value(); }));
    }
    worker.stop();
    worker.join();
    EXPECT_EQ(events->connections_at_first_step, 4u);
}

// A run that cannot go on: the caption is "Scan" again when the box says why, and no summary
// line claims the run finished. The open-file limit of this process is lowered just above
// what it has open, so that the run's loop or its first connection finds no descriptor.
TEST_F(Run, a_run_that_cannot_go_on_says_why_and_returns_to_scan) {
    if (const char* why = scan_test::cannot_test(scan_test::Under::descriptor_limit)) {
        GTEST_SKIP() << why;
    }
#ifndef _WIN32
    auto open_files = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            ++n;
        }
        return n;
    };
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t failures = 0;
    for (std::size_t room = 0; room <= 6; ++room) {
        SCOPED_TRACE(room);
        window.failures.clear();
        const std::size_t lines_before = lines.snapshot().size();
        const rlimit low{open_files() + room, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        scan("127.0.5.220-222");  // refused at once, if a socket can be had
        const auto done = [&] { return finished(); };
        const bool ended = window.pump(state, done, 60s);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(ended);

        const auto out = lines.snapshot();
        const bool summary = std::any_of(out.begin() + lines_before, out.end(),
                                         [](auto& l) { return l.starts_with("task complete"); });
        if (window.failures.empty()) {
            EXPECT_TRUE(summary);
            EXPECT_EQ(state.finish_cnt, 3u);
            continue;
        }
        ++failures;
        ASSERT_EQ(window.failures.size(), 1u);
        EXPECT_EQ(window.failures[0].rfind("Scan|The scan stopped before its end: out of file "
                                           "descriptors (",
                                           0),
                  0u)
            << window.failures[0];
        EXPECT_FALSE(summary);
        EXPECT_EQ(state.th, nullptr);
    }
    EXPECT_GE(failures, 1u);  // the tightest limit leaves no room at all
    // And the next run, with descriptors to spare, is an ordinary one.
    window.failures.clear();
    scan("127.0.5.223-224");
    ASSERT_TRUE(window.pump(state, [&] { return finished(); }));
    EXPECT_EQ(state.finish_cnt, 2u);
    EXPECT_TRUE(window.failures.empty());
#endif
}

}  // namespace
