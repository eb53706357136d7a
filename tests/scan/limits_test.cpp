// A scan under a low open-file limit, run in a child process of its own (scan_limit_child):
// every device is found, or, where the limit leaves no room for a single connection, the run
// ends with a reason. Never a hang, never a finished run that missed a device.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "devicesim/sim.h"
#include "iprule/iprule.h"
#include "skips.h"
#ifndef _WIN32
#include "command_line.h"
#include "tests/support/temp_path.h"
#endif
#include "tests/support/test_port.h"

namespace {

// Addresses of these tests: 127.0.10.x and 127.0.32-33.x, on the program's own port.
const std::uint16_t port = test_support::test_port();

#ifndef _WIN32
// mode: "" (fitted as the command line does), "unfitted" or "state" (the window's RunState).
std::string run_child(unsigned soft, unsigned hard, const std::string& mode = "") {
    // The child is killed if it hangs, which leaves its line empty.
    const std::string command = "timeout 120 " LIMIT_CHILD " " + std::to_string(soft) + " " +
                                std::to_string(hard) + " " + std::to_string(port) +
                                " 127.0.10.1-120" + (mode.empty() ? "" : " " + mode);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string line;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line += buffer;
    ::pclose(pipe);
    return line;
}
#endif

TEST(scan_limits, every_device_is_found_under_a_low_descriptor_limit) {
    if (const char* why = scan_test::cannot_test(scan_test::Under::descriptor_limit)) {
        GTEST_SKIP() << why;
    }
#ifndef _WIN32
    // 100 devices; 127.0.10.101-120 refuse.
    devicesim::Simulator simulator(devicesim::Options{
        .port = port, .groups = {devicesim::Group{.addresses = "127.0.10.1-100"}}});
    ASSERT_EQ(simulator.start(), "");
    const struct {
        unsigned soft;
        unsigned hard;
        const char* mode;
        const char* line;
    } cases[] = {
        // The soft limit is raised to the hard one, and the run sized to it with a reserve.
        {16, 64, "", "in_flight=48 rows=100 finished=120 complete\n"},
        {24, 24, "", "in_flight=14 rows=100 finished=120 complete\n"},
        // Far more probes than descriptors: each waits for one rather than counting its
        // address as nothing found.
        {64, 64, "unfitted", "in_flight=500 rows=100 finished=120 complete\n"},
        {1024, 1024, "", "in_flight=500 rows=100 finished=120 complete\n"},
        // The window's run state fits itself: nobody calls fit_descriptor_limit for it.
        {16, 64, "state", "in_flight=48 rows=100 finished=120 complete\n"},
        {1024, 1024, "state", "in_flight=500 rows=100 finished=120 complete\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard) + " " + c.mode);
        EXPECT_EQ(run_child(c.soft, c.hard, c.mode), c.line);
    }
    // So few that a connection may not fit beside the run's own descriptors: the run finds
    // every device, or says why it stopped; it never finishes with fewer.
    for (unsigned files = 4; files <= 12; ++files) {
        SCOPED_TRACE(files);
        const std::string line = run_child(files, files);
        if (line.find(" failed: ") != std::string::npos) {
            EXPECT_NE(line.find("out of file descriptors"), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, "in_flight=" + std::to_string(files > 10 ? files - 10 : 1) +
                                " rows=100 finished=120 complete\n");
        }
    }
#endif
}

// The command line under a low open-file limit keeps as many probes in flight as the limit
// leaves beside its own descriptors (it kept one at 16), says how many, and finds every device.
TEST(scan_limits, command_line_keeps_what_the_limit_allows_in_flight) {
    if (const char* why = scan_test::cannot_test(scan_test::Under::descriptor_limit)) {
        GTEST_SKIP() << why;
    }
#ifndef _WIN32
    // 500 addresses: devices on 127.0.32.1-100, the other 400 refuse.
    devicesim::Simulator simulator(devicesim::Options{
        .port = port, .groups = {devicesim::Group{.addresses = "127.0.32.1-100"}}});
    ASSERT_EQ(simulator.start(), "");
    const test_support::TempFile written(test_support::temp_path("scan_limits_command_line.jsonl"));
    const std::string& data_file = written.path();
    const struct {
        unsigned files;
        const char* warning;
    } cases[] = {
        {11, "the open-file limit (11) allows only 1 probe in flight"},
        {16, "the open-file limit (16) allows only 6 probes in flight"},
        {32, "the open-file limit (32) allows only 22 probes in flight"},
        {64, "the open-file limit (64) allows only 48 probes in flight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        const std::string out =
            scan_test::run_shell("timeout -s KILL 600 prlimit --nofile=" + std::to_string(c.files) +
                                     " " DISCOVER_CLI " -q --format jsonl --timeout 60 --port " +
                                     std::to_string(port) + " 127.0.32-33.1-250",
                                 data_file);
        EXPECT_EQ(out, "orvenna-discover: " + std::string(c.warning) + "\nexit=0\n");
        const std::string data = scan_test::file_text(data_file);
        for (const std::string& ip : iprule::scan_list("127.0.32.1-100")) {
            EXPECT_NE(data.find("{\"ip\":\"" + ip + "\","), std::string::npos) << ip;
        }
    }
#endif
}

}  // namespace
