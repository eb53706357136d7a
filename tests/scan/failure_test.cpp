// A run that cannot go on ends with a reason, once: never a hang, never a finished run.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "devicesim/sim.h"
#ifndef _WIN32
#include "command_line.h"
#include "tests/support/temp_path.h"
#endif
#include "iprule/iprule.h"
#include "scan/engine.h"
#include "skips.h"
#include "tests/support/test_port.h"

namespace {

using namespace std::chrono_literals;

// Addresses of this test: 127.0.11.x, on the program's own port.
const std::uint16_t port = test_support::test_port();

// Events whose row handler runs out of memory, as a handler under `ulimit -v` would.
struct FailingEvents final : scan::Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;  // everything reported, in order

    void record(std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
        cv.notify_all();
    }
    void on_row(probe::DeviceRow) override {
        record("row");
        throw std::bad_alloc();
    }
    void on_bad_resp_json() override {}
    void on_progress(std::size_t, std::size_t) override { record("progress"); }
    void on_complete(double) override { record("complete"); }
    void on_failed(std::string reason) override { record("failed: " + reason); }
};

TEST(scan_failure, a_failure_outside_the_exchange_ends_the_run_with_its_reason) {
    devicesim::Simulator simulator(devicesim::Options{
        .port = port, .groups = {devicesim::Group{.addresses = "127.0.11.1-50"}}});
    ASSERT_EQ(simulator.start(), "");
    auto events = std::make_shared<FailingEvents>();
    scan::Worker worker(iprule::scan_list("127.0.11.1-50"),
                        probe::Settings{.port = port, .max_in_flight = 4}, events);
    {
        std::unique_lock lock(events->mutex);
        ASSERT_TRUE(events->cv.wait_for(lock, 60s, [&] {
            return !events->seen.empty() && events->seen.back().starts_with("failed");
        }));
    }
    worker.join();
    EXPECT_TRUE(worker.done());
    std::lock_guard lock(events->mutex);
    EXPECT_EQ(events->seen.back(), "failed: out of memory");
    EXPECT_EQ(std::count_if(events->seen.begin(), events->seen.end(),
                            [](const std::string& s) { return s.starts_with("failed"); }),
              1);
    EXPECT_EQ(std::count(events->seen.begin(), events->seen.end(), "complete"), 0);
}

// Events whose row handler meets a failed allocation and carries on, as OpenSSL does when it
// reports its "malloc failure" as a failed handshake: the run ends all the same.
struct ShortEvents final : scan::Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;

    void record(std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
        cv.notify_all();
    }
    void on_row(probe::DeviceRow) override {
        try {
            // More than any machine has: fails at once, as under a limit on address space.
            constexpr std::size_t more_than_any = std::size_t{1} << 62;
            void* p = ::operator new(more_than_any);
            ::operator delete(p);
        } catch (const std::bad_alloc&) {
        }
        record("row");
    }
    void on_bad_resp_json() override {}
    void on_progress(std::size_t, std::size_t) override {}
    void on_complete(double) override { record("complete"); }
    void on_failed(std::string reason) override { record("failed: " + reason); }
};

TEST(scan_failure, an_allocation_that_failed_ends_the_run_though_its_caller_went_on) {
    if (const char* why = scan_test::cannot_test(scan_test::Under::failed_allocation)) {
        GTEST_SKIP() << why;
    }
    scan::guard_memory();
    devicesim::Simulator simulator(devicesim::Options{
        .port = port, .groups = {devicesim::Group{.addresses = "127.0.11.60-79"}}});
    ASSERT_EQ(simulator.start(), "");
    auto events = std::make_shared<ShortEvents>();
    scan::Worker worker(iprule::scan_list("127.0.11.60-79"),
                        probe::Settings{.port = port, .max_in_flight = 2}, events);
    {
        std::unique_lock lock(events->mutex);
        ASSERT_TRUE(events->cv.wait_for(
            lock, 60s, [&] { return !events->seen.empty() && events->seen.back() != "row"; }));
    }
    worker.join();
    std::lock_guard lock(events->mutex);
    EXPECT_EQ(events->seen.back(), "failed: out of memory");
    EXPECT_EQ(std::count(events->seen.begin(), events->seen.end(), "complete"), 0);
}

// The command line under a limit too low for a single connection: the reason, and exit 1.
TEST(scan_failure, command_line_says_why_and_exits_1) {
    if (const char* why = scan_test::cannot_test(scan_test::Under::descriptor_limit)) {
        GTEST_SKIP() << why;
    }
#ifndef _WIN32
    const std::string command = "timeout 60 prlimit --nofile=8 " DISCOVER_CLI " -q --port " +
                                std::to_string(port) + " 127.0.11.200-205 2>&1; echo exit=$?";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    EXPECT_NE(out.find("the scan stopped before its end: out of file descriptors"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("exit=1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("found 0"), std::string::npos) << out;
#endif
}

// The command line under a limit on its address space, from too small for anything to enough
// for the whole scan: the run ends with "out of memory" and exit 1, or it completes with every
// device; never a signal (a std::bad_alloc thrown in the teardown or the failure report itself
// ended it by SIGABRT).
TEST(scan_failure, command_line_out_of_memory_ends_the_run_never_the_program) {
    if (const char* why = scan_test::cannot_test(scan_test::Under::address_space_limit)) {
        GTEST_SKIP() << why;
    }
#ifndef _WIN32
    // 500 devices: 127.0.30.1-250 and 127.0.31.1-250.
    devicesim::Simulator simulator(devicesim::Options{
        .port = port, .groups = {devicesim::Group{.addresses = "127.0.30-31.1-250"}}});
    ASSERT_EQ(simulator.start(), "");
    const test_support::TempFile written(
        test_support::temp_path("scan_failure_out_of_memory.jsonl"));
    const std::string& data_file = written.path();
    // A generous timeout: on a loaded machine 500 handshakes at once may take their time, and
    // a probe that times out would count a device as absent.
    const std::string scan = " " DISCOVER_CLI " -q --format jsonl --timeout 60 --port " +
                             std::to_string(port) + " 127.0.30-31.1-250";
    bool completed = false;
    for (const unsigned megabytes : {40u, 60u, 80u, 100u, 120u, 160u, 4000u}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        const std::string out = scan_test::run_shell(
            "timeout -s KILL 300 prlimit --as=" + std::to_string(megabytes * 1000 * 1000) + scan,
            data_file);
        const std::string data = scan_test::file_text(data_file);
        if (out == "exit=0\n") {
            completed = true;
            for (const std::string& ip : iprule::scan_list("127.0.30-31.1-250")) {
                EXPECT_NE(data.find("{\"ip\":\"" + ip + "\","), std::string::npos) << ip;
            }
        } else {
            EXPECT_EQ(out,
                      "orvenna-discover: the scan stopped before its end: out of memory\n"
                      "exit=1\n");
        }
    }
    // Enough address space completes the scan.
    EXPECT_TRUE(completed);
#endif
}

// Where the first allocation to fail is the worker thread's stack (as the test above meets it in
// some runs): the same line. The thread's stack is as large as the stack limit, 3 GB here, which
// the limit on address space leaves no room for, while everything before it fits.
TEST(scan_failure, command_line_without_room_for_its_worker_thread_is_out_of_memory) {
    if (const char* why = scan_test::cannot_test(scan_test::Under::address_space_limit)) {
        GTEST_SKIP() << why;
    }
#ifndef _WIN32
    const test_support::TempFile written(test_support::temp_path("scan_failure_thread.txt"));
    const std::string& data_file = written.path();
    const std::string out = scan_test::run_shell(
        "timeout -s KILL 300 prlimit --stack=3000000000 "
        "--as=1000000000 " DISCOVER_CLI " -q --port " +
            std::to_string(port) + " 127.0.11.210",
        data_file);
    EXPECT_EQ(out, "orvenna-discover: the scan stopped before its end: out of memory\nexit=1\n");
#endif
}

}  // namespace
