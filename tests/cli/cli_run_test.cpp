// orvenna-discover as a user runs it: the real program against imitated devices on loopback.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devicesim/sim.h"

namespace {

constexpr std::uint16_t test_port = 46006;
const std::string port_arg = std::to_string(test_port);

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> split_lines(const std::string& text, const std::string& end = "\n") {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size())
        lines.push_back(text.substr(start, at - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated last line
    return lines;
}

struct Result {
    int status = -1;  // the exit code, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

class Program {
public:
    // Starts orvenna-discover with stdout and stderr in files of their own, or stderr on a
    // pseudo-terminal 100 columns wide.
    explicit Program(const std::vector<std::string>& args, bool stderr_on_terminal = false) {
        static int serial = 0;
        const std::string base = testing::TempDir() + "cli_run_" + std::to_string(::getpid()) +
                                 "_" + std::to_string(serial++);
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        int terminal = -1;
        if (stderr_on_terminal) {
            winsize size{};
            size.ws_col = 100;
            size.ws_row = 24;
            if (::openpty(&pty_, &terminal, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
        }
        std::vector<std::string> full = {ORVENNA_DISCOVER};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = terminal >= 0
                                ? terminal
                                : ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::close_range(3, ~0U, 0);  // not the simulator's listening sockets
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (terminal >= 0) ::close(terminal);
    }
    ~Program() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pty_ >= 0) ::close(pty_);
    }

    void signal(int number) { ::kill(pid_, number); }

    // Waits (with no time limit of its own: ctest has one) until the program has written lines.
    void wait_for_output_lines(std::size_t lines) {
        for (std::string out = current_out();
             std::count(out.begin(), out.end(), '\n') < static_cast<long>(lines);
             out = current_out()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string current_out() const { return read_file(out_path_); }

    Result wait() {
        Result result;
        std::string terminal_text;
        if (pty_ >= 0) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(pty_, buffer, sizeof buffer)) > 0;) terminal_text.append(buffer, n);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = read_file(out_path_);
        result.err = pty_ >= 0 ? terminal_text : read_file(err_path_);
        return result;
    }

private:
    pid_t pid_ = -1;
    int pty_ = -1;
    bool waited_ = false;
    std::string out_path_;
    std::string err_path_;
};

Result run(const std::vector<std::string>& args) { return Program(args).wait(); }

// The mixed fleet on 127.0.6.1-10: four listed devices, one hostile one, and addresses that
// answer nothing useful, never answer or refuse.
class cli_run : public testing::Test {
protected:
    static void SetUpTestSuite() {
        devicesim::Options options;
        options.port = test_port;
        auto add = [&](std::string addresses, devicesim::Kind kind) -> devicesim::Group& {
            options.groups.push_back({});
            options.groups.back().addresses = std::move(addresses);
            options.groups.back().kind = kind;
            return options.groups.back();
        };
        using devicesim::Kind;
        add("127.0.6.1", Kind::device);
        auto& renamed = add("127.0.6.2", Kind::device);
        renamed.name = "WxByB";
        renamed.station_mode = "2";
        renamed.firmware = "2.0";
        renamed.mac = "aa:bb";
        add("127.0.6.3", Kind::reply).record =
            R"({"phoneName":"WNoMac","StationMode":"0","firmware":"0.9"})";
        add("127.0.6.4", Kind::reply).record =
            R"({"phoneName":"wlower","StationMode":"1","firmware":"1"})";
        add("127.0.6.5", Kind::reply).body = "not json";
        add("127.0.6.6", Kind::silent);
        add("127.0.6.8", Kind::reply).record = "{}";  // the window's "bad resp json"
        auto& hostile = add("127.0.6.9", Kind::device);
        hostile.name = "W\x1b[31mred\u202e" "evil\u009b\x07";
        hostile.firmware = "=1+2";
        hostile.mac = "a,b\"c";
        add("127.0.6.10", Kind::device);
        // 127.0.6.7 has nothing listening: refused.

        simulator_ = std::make_unique<devicesim::Simulator>(options);
        const std::string error = simulator_->start();
        ASSERT_EQ(error, "");
    }
    static void TearDownTestSuite() { simulator_.reset(); }

    static std::vector<std::string> scan_args(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--port", port_arg, "--timeout", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("127.0.6.1-10");
        return args;
    }

    static inline std::unique_ptr<devicesim::Simulator> simulator_;
};

const std::regex summary_10(R"(Scanned 10 addresses, found 5 devices in [0-9]+\.[0-9]{2} s\.\n)");

TEST_F(cli_run, table_sorted_by_address_with_device_texts_escaped) {
    const Result r = run(scan_args({}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "IP          Product Name                      Version  MAC\n"
              "127.0.6.1   WB-6.1                            1.6.1    02:00:7f:00:06:01\n"
              "127.0.6.2   WxDMyDM                           2.0      aa:bb\n"
              "127.0.6.3   WNoMac                            0.9      None\n"
              "127.0.6.9   W\\x1b[31mred\\u202eevil\\u009b\\x07  =1+2     a,b\"c\n"
              "127.0.6.10  WB-6.10                           1.6.10   02:00:7f:00:06:0a\n");
    EXPECT_TRUE(std::regex_match(r.err, summary_10)) << r.err;
}

TEST_F(cli_run, json_lines_one_object_per_device) {
    const Result r = run(scan_args({"--format", "jsonl"}));
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    auto lines = split_lines(r.out);
    std::sort(lines.begin(), lines.end());  // streamed in the order the devices answer
    EXPECT_EQ(lines, (std::vector<std::string>{
        R"({"ip":"127.0.6.1","product":"WB-6.1","version":"1.6.1","mac":"02:00:7f:00:06:01"})",
        R"({"ip":"127.0.6.10","product":"WB-6.10","version":"1.6.10","mac":"02:00:7f:00:06:0a"})",
        R"({"ip":"127.0.6.2","product":"WxDMyDM","version":"2.0","mac":"aa:bb"})",
        R"({"ip":"127.0.6.3","product":"WNoMac","version":"0.9","mac":"None"})",
        R"({"ip":"127.0.6.9","product":"W\u001b[31mred\u202eevil\u009b\u0007","version":"=1+2","mac":"a,b\"c"})",
    }));
    for (const auto& line : lines) EXPECT_NO_THROW(boost::json::parse(line)) << line;
    EXPECT_TRUE(std::regex_match(r.err, summary_10)) << r.err;
}

TEST_F(cli_run, csv_with_header_quoted_and_defused) {
    const Result r = run(scan_args({"--format", "csv"}));
    EXPECT_EQ(r.status, 0);
    auto lines = split_lines(r.out, "\r\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "ip,product,version,mac");
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
        "ip,product,version,mac",
        "127.0.6.1,WB-6.1,1.6.1,02:00:7f:00:06:01",
        "127.0.6.10,WB-6.10,1.6.10,02:00:7f:00:06:0a",
        "127.0.6.2,WxDMyDM,2.0,aa:bb",
        "127.0.6.3,WNoMac,0.9,None",
        R"(127.0.6.9,W\x1b[31mred\u202eevil\u009b\x07,'=1+2,"a,b""c")",
    }));
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
}

TEST_F(cli_run, output_file_and_quiet) {
    const std::string path = testing::TempDir() + "cli_run_devices.csv";
    const Result r = run(scan_args({"--format", "csv", "-o", path, "--quiet"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(split_lines(read_file(path), "\r\n").size(), 6u);
}

TEST_F(cli_run, progress_only_on_a_terminal) {
    Program program(scan_args({"--format", "jsonl"}), true);
    const Result r = program.wait();
    EXPECT_EQ(r.status, 0);
    // The bar is redrawn in place and taken away before the summary.
    EXPECT_NE(r.err.find("\r["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/10  "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\r\x1b[K" "Scanned 10 addresses, found 5 devices in "), std::string::npos)
        << r.err;
    EXPECT_EQ(split_lines(r.out).size(), 5u);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);

    Program quiet(scan_args({"--format", "jsonl", "-q"}), true);
    EXPECT_EQ(quiet.wait().err, "");
}

TEST_F(cli_run, ctrl_c_keeps_complete_json_lines) {
    // Many devices, and silent ones that hold the run open long after the others have answered.
    devicesim::Options options;
    options.port = test_port;
    options.groups.push_back({"127.0.6.100-199", devicesim::Kind::device});
    options.groups.push_back({"127.0.6.200-209", devicesim::Kind::silent});
    devicesim::Simulator fleet(options);
    ASSERT_EQ(fleet.start(), "");

    Program program({"--port", port_arg, "--timeout", "300", "--format", "jsonl",
                     "127.0.6.100-209"});
    program.wait_for_output_lines(1);
    program.signal(SIGINT);
    const Result r = program.wait();
    EXPECT_EQ(r.status, 130);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    for (const auto& line : split_lines(r.out)) {
        EXPECT_NO_THROW(boost::json::parse(line)) << line;
    }
    EXPECT_LE(split_lines(r.out).size(), 100u);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(R"(Stopped after [0-9]+ of 110 addresses, found [0-9]+ devices in .*\n)")))
        << r.err;
}

struct ListCase {
    const char* expression;
    std::vector<std::string> addresses;
};

TEST(cli_list, prints_the_scan_list_in_order_of_first_appearance) {
    const ListCase cases[] = {
        {"192.168.1.20", {"192.168.1.20"}},
        {"192.168.1.10-8", {"192.168.1.8", "192.168.1.9", "192.168.1.10"}},
        {"192.168.1,3.2-3", {"192.168.1.2", "192.168.1.3", "192.168.3.2", "192.168.3.3"}},
        {"10.0.5,2,5.9,1", {"10.0.5.9", "10.0.5.1", "10.0.2.9", "10.0.2.1"}},
        {"192.168.1.5,5,4-5", {"192.168.1.5", "192.168.1.4"}},
        {"192.168.1.0,3", {"192.168.1.3"}},
        {" 192 . 168 . 1 , 2 . 9 ", {"192.168.1.9", "192.168.2.9"}},
        {"192.168.1.300", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const Result r = run({"--list", c.expression});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(split_lines(r.out), c.addresses);
        EXPECT_EQ(r.err, "");
    }

    const Result all = run({"--list", "10.0.0-255.0-255"});
    EXPECT_EQ(all.status, 0);
    const auto lines = split_lines(all.out);
    ASSERT_EQ(lines.size(), 65536u);
    EXPECT_EQ(lines[0], "10.0.0.0");
    EXPECT_EQ(lines[256], "10.0.1.0");
    EXPECT_EQ(lines.back(), "10.0.255.255");
}

TEST(cli_exit, invalid_expression_is_a_usage_error_in_every_mode) {
    const std::string path = testing::TempDir() + "cli_exit_kept.txt";
    std::ofstream(path) << "kept\n";
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--list"}, {"--format", "jsonl"}, {"--format", "csv", "-o", path}, {"-q"}};
    for (const char* expression : {"192.168.1.1,300", "300.168.1.1", "192.168.1",
                                   "IP rule: 192.168.1,3,7,5-10.2-10,15-200"}) {
        for (auto args : modes) {
            args.push_back(expression);
            SCOPED_TRACE(expression + std::string(" mode ") + (args.size() > 1 ? args[0] : ""));
            const Result r = run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Invalid IP !\nIP rule: 192.168.1,3,7,5-10.2-10,15-200\n");
        }
    }
    EXPECT_EQ(read_file(path), "kept\n");
}

TEST(cli_exit, codes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err_contains;
    };
    const std::string missing = testing::TempDir() + "no/such/dir/out.txt";
    const Case cases[] = {
        {{"--version"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"--port", "70000", "127.0.6.1"}, 2, "--port"},
        {{"--format", "yaml", "127.0.6.1"}, 2, "--format"},
        {{}, 2, "EXPRESSION"},
        {{"-o", missing, "127.0.6.1"}, 1, "cannot open"},
        {{"--list", "-o", "/dev/full", "127.0.6.1"}, 1, "cannot write"},
        {{"--format", "csv", "-o", "/dev/full", "--port", port_arg, "127.0.6.7"}, 1, "cannot write"},
        {{"--port", port_arg, "--timeout", "1", "127.0.6.7"}, 0, "found 0 devices"},
        {{"--port", port_arg, "127.0.6.1.300"}, 2, "Invalid IP !"},
        {{"--port", port_arg, "127.0.6.300"}, 0, "Scanned 0 addresses, found 0 devices"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + ' ';
        SCOPED_TRACE(joined);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(run({"--version"}).out, "orvenna-discover 1.0.0.0\n");
}

}  // namespace
