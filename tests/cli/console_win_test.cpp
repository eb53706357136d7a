// Windows: the console control handler, and files with non-ASCII names (wide-character APIs).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/console.h"
#include "cli/targets.h"
#include "tests/support/temp_path.h"

namespace {

using namespace std::chrono_literals;
namespace console = cli::console;

// Each case builds a fresh Stops, polls it empty, delivers one event and expects that event's
// status exactly once: Ctrl+C gives 130, Ctrl+Break gives 143, and close, logoff and shutdown all
// give 129.
TEST(console_win, each_control_event_stops_with_its_status) {
    const struct {
        DWORD event;
        int status;
    } cases[] = {
        {CTRL_C_EVENT, 130},      {CTRL_BREAK_EVENT, 143},    {CTRL_CLOSE_EVENT, 129},
        {CTRL_LOGOFF_EVENT, 129}, {CTRL_SHUTDOWN_EVENT, 129},
    };
    for (const auto& c : cases) {
        // The event code labels a failure, since three events share status 129.
        SCOPED_TRACE(c.event);
        // Declared inside the loop, so each case starts with nothing pending and no Stops is left
        // once the loop ends.
        console::Stops stops;
        ASSERT_TRUE(stops.ready());
        // A zero timeout only polls, and 0 means no stop is pending.
        EXPECT_EQ(stops.wait(0ms), 0);
        EXPECT_NE(console::deliver_console_event(c.event), 0);
        EXPECT_EQ(stops.wait(0ms), c.status);
        EXPECT_EQ(stops.wait(0ms), 0);  // taken once
    }
    // With no scan to stop, Windows' own handling ends the program.
    EXPECT_EQ(console::deliver_console_event(CTRL_C_EVENT), 0);
}

// Neither wait has a timeout: the first ends when another thread delivers Ctrl+C and returns 130,
// and the second ends on wake and returns 0, so a woken wait is told apart from a stopped one.
TEST(console_win, a_wait_ends_at_ctrl_c_from_the_handler_thread_or_a_wake) {
    console::Stops stops;
    std::thread handler([] {
        std::this_thread::sleep_for(50ms);
        console::deliver_console_event(CTRL_C_EVENT);
    });
    EXPECT_EQ(stops.wait(std::nullopt), 130);
    handler.join();
    std::thread worker([&stops] {
        std::this_thread::sleep_for(50ms);
        stops.wake();
    });
    EXPECT_EQ(stops.wait(std::nullopt), 0);
    worker.join();
}

// A UTF-8 byte never yields more than one UTF-16 unit, so utf8.size() units always suffice; the
// string is then cut to the count converted, which is 0 on failure.
std::wstring wide(const std::string& utf8) {
    std::wstring out(utf8.size(), L'\0');
    out.resize(static_cast<std::size_t>(
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                              static_cast<int>(out.size()))));
    return out;
}

// Returns GetTempPathW's folder as UTF-8, ending in a backslash, so a file name can be appended
// directly.
std::string temp_folder() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, path);
    char out[4 * MAX_PATH];
    // n leaves out the terminating null, so none is converted and size is the text's exact length;
    // 4 * MAX_PATH bytes holds three bytes for each of MAX_PATH + 1 units.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), out, sizeof out,
                                           nullptr, nullptr);
    return std::string(out, static_cast<std::size_t>(size));
}

// -o FILE and @FILE with a name outside every ANSI code page; the targets file in CRLF lines.
TEST(console_win, files_with_non_ascii_names_are_read_and_written) {
    const std::string folder = temp_folder();
    const test_support::TempFile targets_file(folder +
                                              "Ger\xC3\xA4te-\xE8\xA8\xAD\xE5\x82\x99-targets.txt");
    const test_support::TempFile output_file(folder +
                                             "Ger\xC3\xA4te-\xE8\xA8\xAD\xE5\x82\x99-out.jsonl");
    const std::string& targets = targets_file.path();
    const std::string& output = output_file.path();
    {
        // Binary mode keeps the CRLF endings in the file as written.
        FILE* file = ::_wfopen(wide(targets).c_str(), L"wb");
        ASSERT_NE(file, nullptr);
        std::fputs("127.0.0.1\r\n# the lab\r\n127.0.0.3-4 \r\n", file);
        std::fclose(file);
    }
    // The expected list shows the comment line skipped, the trailing blank and carriage return
    // dropped, and 3-4 expanded to two addresses.
    const cli::Expansion expansion = cli::expand_targets({"@" + targets}, 65536);
    EXPECT_EQ(expansion.error, "");
    EXPECT_EQ(expansion.addresses,
              (std::vector<std::string>{"127.0.0.1", "127.0.0.3", "127.0.0.4"}));

    const int fd = console::open_output(output);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(console::write_all(fd, "{\"ip\":\"127.0.0.1\"}\n"));
    EXPECT_TRUE(console::close_output(fd));
    // Read back in binary mode, so a "\r" added by open_output would show in the text.
    FILE* file = ::_wfopen(wide(output).c_str(), L"rb");
    ASSERT_NE(file, nullptr);
    char text[64] = {};
    const std::size_t n = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    EXPECT_EQ(std::string(text, n), "{\"ip\":\"127.0.0.1\"}\n");  // "\n", not "\r\n"
}

}  // namespace
