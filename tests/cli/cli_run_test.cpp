// orvenna-discover as a user runs it: the real program against imitated devices on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "devicesim/sim.h"
#include "tests/support/temp_path.h"
#include "tests/support/test_port.h"

namespace {

const std::uint16_t test_port = test_support::test_port();
// The explanation the program adds after every invalid-target message; tests compare the whole
// standard error as the message followed by this text, so a change to the program's wording has to
// be made here too.
const std::string target_forms =
    "A target is an IP-rule expression (IP rule: 192.168.1,3,7,5-10.2-10,15-200),\n"
    "a CIDR block (192.168.1.0/24), a range of whole addresses (10.0.0.250-10.0.1.5),\n"
    "or @FILE (one target a line, @- for standard input); an argument or a line\n"
    "may hold several, separated by blanks or semicolons.\n";
// The same port as an argument, for the argument vectors passed with --port.
const std::string port_arg = std::to_string(test_port);

// Gives the whole file as bytes; used both for the program's captured outputs and for the files it
// writes with -o.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Cuts the text at each occurrence of end and drops the separators: "a\nb\n" gives {"a", "b"},
// "a\n\nb" keeps the empty middle line, and "" gives no lines. CSV output is split with "\r\n" so
// that no carriage return is left on a line.
std::vector<std::string> split_lines(const std::string& text, const std::string& end = "\n") {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each found separator ends a line, and start moves past the whole separator, so both bytes of
    // "\r\n" are skipped.
    for (std::size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size())
        lines.push_back(text.substr(start, at - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated last line
    return lines;
}

// What a finished run left behind: how it ended and the text of both outputs.
struct Result {
    int status = -1;  // the exit code, or 128 + the signal that ended the program
    int signal = 0;   // the signal that ended the program; 0: it exited (perhaps with 128 + N)
    // Standard output: the pipe's text if read_lines_then_close read any, otherwise the output
    // file's.
    std::string out;
    // Standard error: what the pseudo-terminal received when the program ran on one, otherwise the
    // error file's.
    std::string err;
};

// What a program starts with besides its arguments.
struct Launch {
    // Fields are listed in the order that the positional initialisers elsewhere rely on, for
    // example {false, "", {...}} and Launch{stderr_on_terminal}. In the child a terminal takes
    // precedence over err_to_closed_pipe.
    bool stderr_on_terminal = false;
    std::string input{};              // standard input's text
    std::vector<std::string> env{};   // NAME=VALUE entries added to the environment
    bool out_to_pipe = false;         // standard output into a pipe: see read_lines_then_close
    bool err_to_closed_pipe = false;  // standard error into a pipe whose reader has gone
};

// Runs one orvenna-discover process. The constructor forks and execs it, wait() reaps it and
// gathers its outputs, and the destructor kills a child that was never waited for and removes the
// temporary files. Between the two, a test may signal the process or poll its output.
class Program {
  public:
    // Starts orvenna-discover with stdout and stderr in files of their own, or stderr on a
    // pseudo-terminal 100 columns wide.
    explicit Program(const std::vector<std::string>& args, bool stderr_on_terminal = false)
        : Program(args, Launch{stderr_on_terminal}) {}
    // Builds names for the standard input, output and error files, then any pipe or terminal, argv
    // and envp, and forks. The parent keeps only the ends it reads from.
    Program(const std::vector<std::string>& args, const Launch& launch) {
        const bool stderr_on_terminal = launch.stderr_on_terminal;
        // Separates the Programs of one test process; the process id in the name keeps test
        // processes that run at the same time apart.
        static int serial = 0;
        const std::string base = testing::TempDir() + "cli_run_" + std::to_string(::getpid()) +
                                 "_" + std::to_string(serial++);
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        in_path_ = base + ".in";
        // Standard input is a file holding launch.input; an empty input gives the program end of
        // file at once.
        std::ofstream(in_path_, std::ios::binary) << launch.input;
        // Emptied here, before the program starts: a file of an earlier test program whose
        // process id this one has again (ids are reused) would otherwise be read as this
        // program's output until the program opens it.
        std::ofstream(out_path_, std::ios::binary | std::ios::trunc);
        std::ofstream(err_path_, std::ios::binary | std::ios::trunc);
        // With O_CLOEXEC the test's own ends do not reach the program through exec. Only the
        // copies that dup2 puts on descriptors 0 to 2 survive, because dup2 clears close-on-exec
        // on the copy.
        int pipe_ends[2] = {-1, -1};
        if (launch.out_to_pipe && ::pipe2(pipe_ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        int err_ends[2] = {-1, -1};
        // Both ends are closed in the parent right after the fork. In the child, close_range drops
        // the inherited read end, so the program's standard error has no reader anywhere and every
        // write to it fails.
        if (launch.err_to_closed_pipe && ::pipe2(err_ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        int terminal = -1;
        if (stderr_on_terminal) {
            // Setting the size when the terminal is made means a program that asks for its width
            // gets 100 columns.
            winsize size{};
            size.ws_col = 100;
            size.ws_row = 24;
            // pty_ is the side the test reads; terminal is the other side, which becomes the
            // child's standard error.
            if (::openpty(&pty_, &terminal, nullptr, nullptr, &size) != 0)
                throw std::runtime_error("openpty");
        }
        // execve takes argv[0] as the file to run, so the first element is the program's path from
        // ORVENNA_DISCOVER.
        std::vector<std::string> full = {ORVENNA_DISCOVER};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of full, which must stay unchanged and alive until
        // execve has been called.
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Made before the fork: the child of a threaded process calls nothing that allocates.
        std::vector<std::string> env_entries = launch.env;
        // The entries from Launch come first, followed by each entry of the test process's own
        // environment.
        for (char** e = environ; *e != nullptr; ++e) env_entries.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_ = ::fork();
        // The child: from here on it only sets up descriptors and calls exec. If exec fails, the
        // child exits with 127, and wait() reports that as status 127.
        if (pid_ == 0) {
            // Standard output is the pipe's write end when piping; otherwise the output file,
            // opened again with O_TRUNC.
            const int out = pipe_ends[1] >= 0
                                ? pipe_ends[1]
                                : ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Standard error goes to the terminal, or else to the pipe whose reader is gone, or
            // else to the error file.
            const int err = terminal >= 0 ? terminal
                            : err_ends[1] >= 0
                                ? err_ends[1]
                                : ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open(in_path_.c_str(), O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::close_range(3, ~0U, 0);  // not the simulator's listening sockets
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // The parent drops its copy of the terminal side. Once the child ends, no one holds it
        // open, so the read loop in wait() stops instead of blocking.
        if (terminal >= 0) ::close(terminal);
        if (err_ends[0] >= 0) {
            ::close(err_ends[0]);  // the reader goes before the program has written anything
            ::close(err_ends[1]);
        }
        // The parent's copy of the write end has to go, or the pipe would never report end of file
        // to the test after the program's standard output closed.
        if (pipe_ends[1] >= 0) {
            ::close(pipe_ends[1]);
            out_pipe_ = pipe_ends[0];
        }
    }
    // A Program that was never waited for, for example after a failed ASSERT left the test early,
    // is killed and reaped so that no child outlives its test. The files are removed in every
    // case.
    ~Program() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pty_ >= 0) ::close(pty_);
        if (out_pipe_ >= 0) ::close(out_pipe_);
        for (const std::string* path : {&out_path_, &err_path_, &in_path_})
            std::remove(path->c_str());
    }

    // Reads standard output's pipe up to its lines-th line break (none: not at all) and closes
    // it, as `| head -N` does.
    void read_lines_then_close(std::size_t lines) {
        char c = 0;
        // The loop also stops at end of file or on a read error, with fewer lines than asked for.
        while (std::count(piped_.begin(), piped_.end(), '\n') < static_cast<long>(lines) &&
               ::read(out_pipe_, &c, 1) == 1)
            piped_ += c;
        ::close(out_pipe_);
        out_pipe_ = -1;
    }

    // Sends the signal to the child; the tests use SIGINT once enough output has appeared.
    void signal(int number) { ::kill(pid_, number); }

    // Waits (with no time limit of its own: ctest has one) until the program has written lines.
    void wait_for_output_lines(std::size_t lines) {
        // Polls the output file every 10 ms and counts only line breaks, so a half-written line is
        // not counted. This only works when standard output goes to the file, not to a pipe.
        for (std::string out = current_out();
             std::count(out.begin(), out.end(), '\n') < static_cast<long>(lines);
             out = current_out()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string current_out() const { return read_file(out_path_); }

    // Drains the terminal before waitpid: if the test waited first, a program that wrote more than
    // the terminal buffers would block in its write while the test blocked in waitpid.
    Result wait() {
        Result result;
        std::string terminal_text;
        if (pty_ >= 0) {
            char buffer[4096];
            // The loop ends when read returns 0 or -1, which happens once the child has gone and
            // nothing holds the terminal's other side.
            for (ssize_t n; (n = ::read(pty_, buffer, sizeof buffer)) > 0;)
                terminal_text.append(buffer, n);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        // A program ended by SIGINT gives 128 + 2 = 130, and so does a program that exits with
        // code 130; the signal field below tells the two apart.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // piped_ is empty when no pipe was read or nothing came through it; in that case the
        // output file is read instead.
        result.out = piped_.empty() ? read_file(out_path_) : piped_;
        result.err = pty_ >= 0 ? terminal_text : read_file(err_path_);
        return result;
    }

  private:
    pid_t pid_ = -1;
    // The test's side of the pseudo-terminal, or -1 when standard error is not on one.
    int pty_ = -1;
    // The read end of the output pipe; it is -1 when there is no pipe or after
    // read_lines_then_close has closed it.
    int out_pipe_ = -1;
    std::string piped_;  // what read_lines_then_close read
    // Set by wait() so that the destructor does not signal a reaped process id, which may already
    // belong to another process.
    bool waited_ = false;
    std::string out_path_;
    std::string err_path_;
    std::string in_path_;
};

// Starts a program and waits for it in one step, for runs the test does not touch while they go.
// The temporary Program removes its files once the Result has been taken out.
Result run(const std::vector<std::string>& args, const Launch& launch = {}) {
    return Program(args, launch).wait();
}

// The mixed fleet on 127.0.6.1-10: four listed devices, one hostile one, and addresses that
// answer nothing useful, never answer or refuse.
class cli_run : public testing::Test {
  protected:
    // One simulator serves every test of the suite. Each group gives its addresses one kind of
    // behaviour, and the tests below expect exactly this fleet: five devices found among .1 to
    // .10.
    static void SetUpTestSuite() {
        devicesim::Options options;
        options.port = test_port;
        // The returned reference points into options.groups and holds only until the next
        // push_back may move the vector's elements. Each named reference is therefore used up
        // before the next add.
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
        // A reply record that is taken as a device but has no MAC; the outputs show it as None or
        // null.
        add("127.0.6.3", Kind::reply).record =
            R"({"phoneName":"WNoMac","StationMode":"0","firmware":"0.9"})";
        // A name that does not begin with "W"; --explain reports it as "not a device record".
        add("127.0.6.4", Kind::reply).record =
            R"({"phoneName":"wlower","StationMode":"1","firmware":"1"})";
        add("127.0.6.5", Kind::reply).body = "not json";
        add("127.0.6.6", Kind::silent);
        // A record with no "phoneName" at all.
        add("127.0.6.8", Kind::reply).record = "{}";  // the window's "bad resp json"
        auto& hostile = add("127.0.6.9", Kind::device);
        // A device name carrying control and formatting characters, which each output has to show
        // escaped; the table, JSON Lines and CSV tests check the escaped forms.
        hostile.name =
            "W\x1b[31mred\u202e"
            "evil\u009b\x07";
        // A firmware beginning with "=", which CSV has to defuse with a leading apostrophe ('=1+2
        // in the CSV test).
        hostile.firmware = "=1+2";
        // A MAC with a comma and a double quote, which CSV has to quote, doubling the inner quote.
        hostile.mac = "a,b\"c";
        add("127.0.6.10", Kind::device);
        // 127.0.6.7 has nothing listening: refused.

        simulator_ = std::make_unique<devicesim::Simulator>(options);
        // start() returns an empty text on success and an error text otherwise; ASSERT_EQ in this
        // static function only ends the set-up.
        const std::string error = simulator_->start();
        ASSERT_EQ(error, "");
    }
    static void TearDownTestSuite() { simulator_.reset(); }

    // Port, a one-second timeout (needed because .6 never answers), the test's extra options, and
    // the whole fleet range last.
    static std::vector<std::string> scan_args(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--port", port_arg, "--timeout", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("127.0.6.1-10");
        return args;
    }

    static inline std::unique_ptr<devicesim::Simulator> simulator_;
};

const std::regex summary_10(R"(Scanned 10 addresses, found 5 devices in [0-9]+\.[0-9]{2} s\.\n)");

// Rows come in numeric address order (.10 after .9), columns are padded to the widest cell, and
// the hostile texts appear as escape text. Addresses .4 to .8 give no row.
TEST_F(cli_run, table_sorted_by_address_with_device_texts_escaped) {
    const Result r = run(scan_args({}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "IP          Product Name                      Version  MAC                "
              "Older firmware\n"
              "127.0.6.1   WB-6.1                            1.6.1    02:00:7f:00:06:01  no\n"
              "127.0.6.2   WxDMyDM                           2.0      aa:bb              no\n"
              "127.0.6.3   WNoMac                            0.9      None               no\n"
              "127.0.6.9   W\\x1b[31mred\\u202eevil\\u009b\\x07  =1+2     a,b\"c              no\n"
              "127.0.6.10  WB-6.10                           1.6.10   02:00:7f:00:06:0a  no\n");
    EXPECT_TRUE(std::regex_match(r.err, summary_10)) << r.err;
}

TEST_F(cli_run, json_lines_one_object_per_device) {
    const Result r = run(scan_args({"--format", "jsonl"}));
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    auto lines = split_lines(r.out);
    std::sort(lines.begin(), lines.end());  // streamed in the order the devices answer
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            R"({"ip":"127.0.6.1","product":"WB-6.1","version":"1.6.1","mac":"02:00:7f:00:06:01","older_firmware":false})",
            R"({"ip":"127.0.6.10","product":"WB-6.10","version":"1.6.10","mac":"02:00:7f:00:06:0a","older_firmware":false})",
            R"({"ip":"127.0.6.2","product":"WxDMyDM","version":"2.0","mac":"aa:bb","older_firmware":false})",
            R"({"ip":"127.0.6.3","product":"WNoMac","version":"0.9","mac":null,"older_firmware":false})",
            R"({"ip":"127.0.6.9","product":"W\u001b[31mred\u202eevil\u009b\u0007","version":"=1+2","mac":"a,b\"c","older_firmware":false})",
        }));
    // Each line has to be a complete JSON document on its own.
    for (const auto& line : lines) EXPECT_NO_THROW(boost::json::parse(line)) << line;
    EXPECT_TRUE(std::regex_match(r.err, summary_10)) << r.err;
}

// --explain: one line per address of the fleet, sorted by address, and the endings counted.
TEST_F(cli_run, explain_tells_every_address_its_outcome) {
    // Each expected pair is an address padded to ten characters that starts the line, and a text
    // the line must contain somewhere.
    const Result r = run(scan_args({"--explain"}));
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    const std::pair<const char*, const char*> expected[] = {
        {"127.0.6.1 ", "found"},
        {"127.0.6.2 ", "found"},
        {"127.0.6.3 ", "found"},
        {"127.0.6.4 ",
         R"(not a device record           HTTP 200 application/json: "phoneName" is "wlower", which does not begin with "W")"},
        {"127.0.6.5 ",
         "not JSON                      HTTP 200 application/json: syntax error at byte 0"},
        {"127.0.6.6 ", "timed out in response header"},
        {"127.0.6.7 ", "refused"},
        {"127.0.6.8 ",
         R"(not a device record           HTTP 200 application/json: the record has no "phoneName")"},
        {"127.0.6.9 ", "found"},
        {"127.0.6.10", "found"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 is a starts-with test: it matches only at the beginning.
        EXPECT_EQ(lines[i].rfind(expected[i].first, 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(expected[i].second), std::string::npos) << lines[i];
    }
    // The counts add up to the ten addresses: 5 + 1 + 1 + 1 + 2.
    EXPECT_EQ(r.err,
              "10 addresses: 5 found, 1 refused, 1 timed out in response header, 1 not JSON, "
              "2 not device records.\n");
}

TEST_F(cli_run, explain_json_lines_one_object_per_address) {
    const Result r = run(scan_args({"--explain", "--format", "jsonl"}));
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    // Every outcome has to be one of these eleven names, even though this fleet produces only a
    // few of them.
    const std::set<std::string> endings = {
        "refused",  "unreachable", "timed_out",    "tls_failure", "closed", "bad_http",
        "not_json", "no_record",   "not_a_device", "not_read",    "found"};
    std::map<std::string, boost::json::object> by_ip;
    for (const std::string& line : lines) {
        const boost::json::object o = boost::json::parse(line).as_object();
        EXPECT_EQ(endings.count(std::string(o.at("outcome").as_string())), 1u) << line;
        // Each key is present on every line, holding null where it does not apply, as the refused
        // address shows below.
        for (const char* key : {"ip", "outcome", "stage", "detail", "connect_ms", "handshake_ms",
                                "first_byte_ms", "last_byte_ms", "tls", "http", "row"}) {
            EXPECT_TRUE(o.contains(key)) << key << " in " << line;
        }
        by_ip[std::string(o.at("ip").as_string())] = o;
    }
    ASSERT_EQ(by_ip.size(), 10u);
    const auto& refused = by_ip["127.0.6.7"];
    EXPECT_EQ(refused.at("outcome"), "refused");
    EXPECT_EQ(refused.at("stage"), "connect");
    // A refused connection was never made, so it has no connect time and no TLS details.
    EXPECT_TRUE(refused.at("connect_ms").is_null());
    EXPECT_TRUE(refused.at("tls").is_null());
    const auto& hostile = by_ip["127.0.6.9"];
    EXPECT_EQ(hostile.at("outcome"), "found");
    EXPECT_EQ(hostile.at("http").at("status"), 200);
    EXPECT_EQ(hostile.at("tls").at("subject"), "CN=orvenna-device.invalid, O=Orvenna devicesim");
    EXPECT_EQ(hostile.at("row").at("product"),
              "W\x1b[31mred\u202e"
              "evil\u009b\x07");
    // The device's texts reach the terminal escaped.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find("\u202e"), std::string::npos) << line;
    }
    // The timings are taken on one clock: the last byte cannot arrive before the connection was
    // made.
    EXPECT_GE(by_ip["127.0.6.1"].at("last_byte_ms").as_double(),
              by_ip["127.0.6.1"].at("connect_ms").as_double());
}

// CSV lines end in "\r\n". The heading comes first, and the rows after it are sorted as text
// because devices are written as they answer.
TEST_F(cli_run, csv_with_header_quoted_and_defused) {
    const Result r = run(scan_args({"--format", "csv"}));
    EXPECT_EQ(r.status, 0);
    auto lines = split_lines(r.out, "\r\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "ip,product,version,mac,older_firmware");
    std::sort(lines.begin() + 1, lines.end());
    // The hostile row: its product is escaped but unquoted because it holds no comma or quote, the
    // firmware gets a leading apostrophe, and the MAC is quoted with its quote doubled.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ip,product,version,mac,older_firmware",
                         "127.0.6.1,WB-6.1,1.6.1,02:00:7f:00:06:01,false",
                         "127.0.6.10,WB-6.10,1.6.10,02:00:7f:00:06:0a,false",
                         "127.0.6.2,WxDMyDM,2.0,aa:bb,false",
                         "127.0.6.3,WNoMac,0.9,None,false",
                         R"(127.0.6.9,W\x1b[31mred\u202eevil\u009b\x07,'=1+2,"a,b""c",false)",
                     }));
    // The last row also ends in "\r\n".
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
}

// With -o the data goes to the file and standard output stays empty; --quiet also removes the
// summary from standard error.
TEST_F(cli_run, output_file_and_quiet) {
    const test_support::TempFile devices(test_support::temp_path("cli_run_devices.csv"));
    const std::string& path = devices.path();
    const Result r = run(scan_args({"--format", "csv", "-o", path, "--quiet"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::string plain = read_file(path);
    // Six lines: the heading and five devices.
    EXPECT_EQ(split_lines(plain, "\r\n").size(), 6u);
    EXPECT_EQ(plain.rfind("ip,product,version,mac,older_firmware\r\n", 0), 0u);  // no BOM

    // --csv-bom: the same file after a UTF-8 byte order mark, for Excel.
    const Result bom = run(scan_args({"--format", "csv", "--csv-bom", "-o", path, "--quiet"}));
    EXPECT_EQ(bom.status, 0);
    const std::string marked = read_file(path);
    EXPECT_EQ(marked.rfind("\xEF\xBB\xBFip,product,version,mac,older_firmware\r\n", 0), 0u);
    // The mark is 3 bytes, so the second file is exactly 3 bytes longer. This also shows that -o
    // replaces an existing file instead of appending to it.
    EXPECT_EQ(marked.size(), plain.size() + 3);
}

// Standard error is on a pseudo-terminal here, so the program draws its progress there; standard
// output is still the file.
TEST_F(cli_run, progress_only_on_a_terminal) {
    Program program(scan_args({"--format", "jsonl"}), true);
    const Result r = program.wait();
    EXPECT_EQ(r.status, 0);
    // The bar is redrawn in place and taken away before the summary.
    EXPECT_NE(r.err.find("\r["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/10  "), std::string::npos) << r.err;
    // "\r\x1b[K" returns to the start of the line and clears it, so the summary replaces the last
    // drawing of the bar.
    EXPECT_NE(r.err.find("\r\x1b[K"
                         "Scanned 10 addresses, found 5 devices in "),
              std::string::npos)
        << r.err;
    // The data keeps its five lines with no carriage returns, because progress never goes to
    // standard output.
    EXPECT_EQ(split_lines(r.out).size(), 5u);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);

    // With -q even a terminal gets nothing: no bar and no summary.
    Program quiet(scan_args({"--format", "jsonl", "-q"}), true);
    EXPECT_EQ(quiet.wait().err, "");
}

// With 100 devices and 10 silent addresses under a 300 s timeout, the run cannot end by itself;
// SIGINT stops it after the first line has been written.
TEST_F(cli_run, ctrl_c_keeps_complete_json_lines) {
    // Many devices, and silent ones that hold the run open long after the others have answered.
    devicesim::Options options;
    options.port = test_port;
    options.groups.push_back({"127.0.6.100-199", devicesim::Kind::device});
    options.groups.push_back({"127.0.6.200-209", devicesim::Kind::silent});
    devicesim::Simulator fleet(options);
    ASSERT_EQ(fleet.start(), "");

    Program program(
        {"--port", port_arg, "--timeout", "300", "--format", "jsonl", "127.0.6.100-209"});
    program.wait_for_output_lines(1);
    program.signal(SIGINT);
    const Result r = program.wait();
    // 130 is 128 + SIGINT's number 2; the status alone does not say whether the program exited
    // with it or was killed by the signal.
    EXPECT_EQ(r.status, 130);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    for (const auto& line : split_lines(r.out)) {
        EXPECT_NO_THROW(boost::json::parse(line)) << line;
    }
    const std::size_t found = split_lines(r.out).size();
    // At most the 100 devices of .100-.199 can have been written.
    EXPECT_LE(found, 100u);
    // Every device found was written before the stop, and the count says "device" for one.
    const std::string devices = found == 1 ? "1 device" : std::to_string(found) + " devices";
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex(R"(Stopped after [0-9]+ of 110 addresses, found )" +
                                           devices + R"( in [0-9]+\.[0-9]{2} s\.\n)")))
        << r.err;
}

TEST_F(cli_run, a_reader_that_closes_the_pipe_ends_the_program_quietly) {
    // `| head -N`: the program ends at once, killed by SIGPIPE as the shell expects of a writer
    // whose pipe closed, and says nothing. A silent device holds the scan open for 300 s: only
    // ending at the first failed write lets this test end.
    const std::vector<std::string> scan = {"--port", port_arg, "--timeout", "300", "127.0.6.1-10"};
    auto with = [&](std::vector<std::string> front) {
        front.insert(front.end(), scan.begin(), scan.end());
        return front;
    };
    struct Case {
        std::vector<std::string> args;
        std::size_t lines;  // read before the reader closes the pipe
    };
    const Case cases[] = {
        {{"--list", "10.0.0-255.0-255"}, 2},  // 65,536 lines do not fit the pipe
        {{"--list", "10.0.0-255.0-255"}, 0},
        {with({"--format", "jsonl"}), 0},
        {with({"--format", "csv"}), 0},
        {with({"--format", "jsonl", "--watch", "10"}), 0},
        {{"--port", port_arg, "--timeout", "1", "127.0.6.1-10"}, 0},  // the table, at the end
    };
    for (const auto& c : cases) {
        // Every case has at least two arguments, so args[0] and args[1] exist.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + std::to_string(c.lines));
        Program program(c.args, Launch{.out_to_pipe = true});
        program.read_lines_then_close(c.lines);
        const Result r = program.wait();
        EXPECT_EQ(r.signal, SIGPIPE);  // killed by it, not an exit with its number
        EXPECT_EQ(r.err, "");
        // Only the first case reads any lines; those are the first two of the list.
        if (c.lines > 0) {
            EXPECT_EQ(split_lines(r.out), (std::vector<std::string>{"10.0.0.0", "10.0.0.1"}));
        }
    }
}

// Only a closed data output ends the program: SIGPIPE is ignored during the scan, so a standard
// error whose reader has gone (`2>&1 | head -1` ended early) fails its writes, and the scan goes
// on to its end with every line of data written.
TEST_F(cli_run, a_closed_standard_error_does_not_end_the_scan) {
    // For each format, standard error's pipe has lost its reader; the run still has to end
    // normally and write all its data.
    for (const char* format : {"jsonl", "csv"}) {
        SCOPED_TRACE(format);
        const Result r = run(scan_args({"--format", format}), Launch{.err_to_closed_pipe = true});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        // CSV has the heading plus five devices; JSON Lines has just the five.
        EXPECT_EQ(split_lines(r.out).size(), std::string(format) == "csv" ? 6u : 5u) << r.out;
    }
}

struct ListCase {
    const char* expression;
    std::vector<std::string> addresses;
    // Empty means the run must write nothing to standard error.
    std::string err = "";
};

TEST(cli_list, prints_the_scan_list_in_order_of_first_appearance) {
    // In order: a reversed range comes out in ascending order; one list times another; octet lists
    // in the order written; repeats dropped at their first place; the last-octet 0 left out as
    // expected; blanks allowed around the parts; and a part out of range, which leaves no address
    // but is not a usage error.
    const ListCase cases[] = {
        {"192.168.1.20", {"192.168.1.20"}},
        {"192.168.1.10-8", {"192.168.1.8", "192.168.1.9", "192.168.1.10"}},
        {"192.168.1,3.2-3", {"192.168.1.2", "192.168.1.3", "192.168.3.2", "192.168.3.3"}},
        {"10.0.5,2,5.9,1", {"10.0.5.9", "10.0.5.1", "10.0.2.9", "10.0.2.1"}},
        {"192.168.1.5,5,4-5", {"192.168.1.5", "192.168.1.4"}},
        {"192.168.1.0,3", {"192.168.1.3"}},
        {" 192 . 168 . 1 , 2 . 9 ", {"192.168.1.9", "192.168.2.9"}},
        {"192.168.1.300", {}, "orvenna-discover: \"192.168.1.300\" names no address\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const Result r = run({"--list", c.expression});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(split_lines(r.out), c.addresses);
        EXPECT_EQ(r.err, c.err);
    }

    const Result all = run({"--list", "10.0.0-255.0-255"});
    EXPECT_EQ(all.status, 0);
    const auto lines = split_lines(all.out);
    ASSERT_EQ(lines.size(), 65536u);
    EXPECT_EQ(lines[0], "10.0.0.0");
    EXPECT_EQ(lines[256], "10.0.1.0");
    EXPECT_EQ(lines.back(), "10.0.255.255");
}

// Each invalid expression has to fail with status 2 in every mode. The -o file's old content
// surviving shows that no output file is opened before the targets are accepted.
TEST(cli_exit, invalid_expression_is_a_usage_error_in_every_mode) {
    const test_support::TempFile kept(test_support::temp_path("cli_exit_kept.txt"));
    const std::string& path = kept.path();
    std::ofstream(path) << "kept\n";
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--list"}, {"--format", "jsonl"}, {"--format", "csv", "-o", path}, {"-q"}};
    // A list holding 300, a first octet of 300, only three parts, and an expression with the "IP
    // rule:" prefix copied from the help text.
    for (const char* expression : {"192.168.1.1,300", "300.168.1.1", "192.168.1",
                                   "IP rule: 192.168.1,3,7,5-10.2-10,15-200"}) {
        for (auto args : modes) {
            args.push_back(expression);
            // With the empty mode, args holds only the expression, so nothing is added after "
            // mode ".
            SCOPED_TRACE(expression + std::string(" mode ") + (args.size() > 1 ? args[0] : ""));
            const Result r = run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            // The part that is wrong: of the rule text, its first word.
            const std::string named =
                expression[0] == 'I' ? std::string("IP") : std::string(expression);
            EXPECT_EQ(r.err, "orvenna-discover: invalid target \"" + named + "\"\n" + target_forms);
        }
    }
    // None of the runs with -o path touched the file.
    EXPECT_EQ(read_file(path), "kept\n");
}

// Status 0 for normal runs, 2 for usage errors, 1 for output files that cannot be opened or
// written; /dev/full fails every write on Linux.
TEST(cli_exit, codes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err_contains;
    };
    const std::string missing = test_support::temp_path("no/such/dir/out.txt");
    // Both scan cases with /dev/full expect "cannot write": with --list, and in CSV even when the
    // refusing address leaves no device to write.
    const Case cases[] = {
        {{"--version"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"--port", "70000", "127.0.6.1"}, 2, "--port"},
        {{"--format", "yaml", "127.0.6.1"}, 2, "--format"},
        {{}, 2, "no target"},
        {{"-o", missing, "127.0.6.1"}, 1, "cannot open"},
        {{"--list", "-o", "/dev/full", "127.0.6.1"}, 1, "cannot write"},
        {{"--format", "csv", "-o", "/dev/full", "--port", port_arg, "127.0.6.7"},
         1,
         "cannot write"},
        {{"--port", port_arg, "--timeout", "1", "127.0.6.7"}, 0, "found 0 devices"},
        {{"--port", port_arg, "127.0.6.1.300"}, 2, "invalid target \"127.0.6.1.300\""},
        {{"--port", port_arg, "127.0.6.300"}, 0, "Scanned 0 addresses, found 0 devices"},
        {{"--port", port_arg, "127.0.6.300"}, 0, "\"127.0.6.300\" names no address"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + ' ';
        SCOPED_TRACE(joined);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
        // A failed run must write no data at all.
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(run({"--version"}).out, "orvenna-discover 1.0.0.0\n");
}

// A plain TCP listener of the test's own that tells whether anything connected to it.
class Tripwire {
  public:
    // The socket is non-blocking, so touched() returns at once when nobody connected. It listens
    // on the test port at an address the fixture's simulator does not serve.
    explicit Tripwire(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(test_port);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on the tripwire");
    }
    ~Tripwire() { ::close(fd_); }
    // Takes one waiting connection off the queue, which also holds connections whose client has
    // already closed, so a probe that ended earlier is still seen. Each call uses up one
    // connection.
    bool touched() const {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return false;
        ::close(client);
        return true;
    }

  private:
    int fd_ = -1;
};

TEST_F(cli_run, targets_of_every_form_scan_their_union_once) {
    const test_support::TempFile listed(test_support::temp_path("cli_run_targets.txt"));
    const std::string& file = listed.path();
    // A whole-line comment, an address that is repeated with a trailing comment, and a range
    // spanning full addresses.
    std::ofstream(file) << "# the rest of the bench\n127.0.6.1   # again\n127.0.6.5-127.0.6.10\n";
    const std::vector<std::string> targets = {"127.0.6.9", "127.0.6.0/29", "@" + file, "@-"};
    const Launch stdin_targets{false, "127.0.6.3\n127.0.6,9.2\n"};

    auto args = targets;
    args.insert(args.begin(), "--list");
    const Result list = run(args, stdin_targets);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(split_lines(list.out),
              (std::vector<std::string>{"127.0.6.9", "127.0.6.1", "127.0.6.2", "127.0.6.3",
                                        "127.0.6.4", "127.0.6.5", "127.0.6.6", "127.0.6.7",
                                        "127.0.6.8", "127.0.6.10", "127.0.9.2"}));
    EXPECT_EQ(list.err, "");

    // The same devices as one expression finds, each once; 127.0.9.2 has nothing.
    const Result scan =
        run(scan_args({"--format", "jsonl", "127.0.6.9", "127.0.6.0/29", "@" + file, "@-"}),
            stdin_targets);
    EXPECT_EQ(scan.status, 0);
    auto lines = split_lines(scan.out);
    std::sort(lines.begin(), lines.end());
    // A plain scan of the fleet, to compare with; both are sorted because devices are written as
    // they answer.
    const Result one = run(scan_args({"--format", "jsonl"}));
    auto expected = split_lines(one.out);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_TRUE(std::regex_match(
        scan.err, std::regex(R"(Scanned 11 addresses, found 5 devices in [0-9.]+ s\.\n)")))
        << scan.err;
}

// The tripwire's address is listed before each bad target. If nothing ever connects to it, no
// target was probed before the error.
TEST(cli_targets_run, a_bad_target_is_a_usage_error_before_anything_is_probed) {
    const Tripwire wire("127.0.6.60");
    const test_support::TempFile listed(test_support::temp_path("cli_run_bad_targets.txt"));
    const std::string& file = listed.path();
    std::ofstream(file) << "127.0.6.61\nrouter.local\n";
    struct Case {
        std::vector<std::string> targets;
        std::string err;
    };
    const Case cases[] = {
        {{"127.0.6.60", "127.0.6.0/33"}, "invalid target \"127.0.6.0/33\"\n" + target_forms},
        {{"127.0.6.60", "@" + file}, file + ":2: invalid target \"router.local\"\n" + target_forms},
        {{"127.0.6.60", "127.0.0.0/8"},
         "the targets name 16777214 addresses, more than 65536; pass --max-addresses 16777214 to "
         "scan them all\n"},
    };
    for (const auto& c : cases) {
        for (const char* mode : {"--format=jsonl", "--list"}) {
            SCOPED_TRACE(c.targets.back() + " " + mode);
            std::vector<std::string> args = {"--port", port_arg, "--timeout", "1", mode};
            args.insert(args.end(), c.targets.begin(), c.targets.end());
            const Result r = run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "orvenna-discover: " + c.err);
        }
    }
    EXPECT_FALSE(wire.touched());

    // The wire does catch a probe.
    EXPECT_EQ(run({"--port", port_arg, "--timeout", "1", "-q", "127.0.6.60"}).status, 0);
    EXPECT_TRUE(wire.touched());
}

// A /15 holds 131,072 addresses; without the first and last that leaves 131,070. The limit passes
// when equal to the count and fails with status 2 one below it.
TEST(cli_targets_run, max_addresses_allows_a_larger_scan_list) {
    const Result r = run({"--list", "--max-addresses", "131070", "127.0.0.0/15"});
    EXPECT_EQ(r.status, 0);
    const auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 131070u);
    EXPECT_EQ(lines.front(), "127.0.0.1");
    EXPECT_EQ(lines.back(), "127.1.255.254");
    EXPECT_EQ(run({"--list", "--max-addresses", "131069", "127.0.0.0/15"}).status, 2);
}

TEST(cli_local, scans_the_networks_of_the_interface_list) {
    // Made-up interfaces through the test seam; only listed, never probed.
    const test_support::TempFile interfaces(test_support::temp_path("cli_local_interfaces.txt"));
    const std::string& file = interfaces.path();
    // Each line gives a name, an address with prefix, and optional words; the loopback and down
    // interfaces are not scanned, as the expected standard error shows.
    std::ofstream(file) << "lo 127.0.0.1/8 loopback\n"
                           "wlan0 192.168.1.7/24\n"
                           "eth1 10.20.3.4/23\n"
                           "eth2 172.16.0.9/24 down\n";
    const Launch seam{false, "", {"ORVENNA_DISCOVER_TEST_INTERFACES=" + file}};

    Result r = run({"--list", "127.0.6.1", "--local"}, seam);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "scanning 192.168.1.1-254 (wlan0)\nscanning 10.20.2-3.0-255 (eth1)\n");
    const auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 1u + 254u + 512u);  // the targets first, then the networks
    EXPECT_EQ(lines[0], "127.0.6.1");
    EXPECT_EQ(lines[1], "192.168.1.1");
    EXPECT_EQ(lines[254], "192.168.1.254");
    EXPECT_EQ(lines[255], "10.20.2.0");
    EXPECT_EQ(lines.back(), "10.20.3.255");

    // -q also removes the "scanning" lines.
    EXPECT_EQ(run({"--list", "-q", "--local"}, seam).err, "");

    const test_support::TempFile none(test_support::temp_path("cli_local_none.txt"));
    std::ofstream(none.path()) << "lo 127.0.0.1/8 loopback\n";
    r = run({"--list", "--local"},
            {false, "", {"ORVENNA_DISCOVER_TEST_INTERFACES=" + none.path()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // No usable network is not an error: status 0 with a message only.
    EXPECT_EQ(r.err, "orvenna-discover: this computer has no network to scan\n");
}

TEST(cli_table, a_long_device_text_is_bounded_except_in_csv) {
    // 1,000,000 bytes of name in one record, under the probe's 1 MiB body cap.
    devicesim::Options options;
    options.port = test_port;
    // .50 is listed again after the 40-address group; the run shows the long name for it, so the
    // later group decides that address.
    options.groups.push_back({"127.0.6.30-69", devicesim::Kind::device});
    options.groups.push_back({"127.0.6.50", devicesim::Kind::device});
    const std::string name = "W" + std::string(999999, 'x');
    options.groups.back().name = name;
    devicesim::Simulator fleet(options);
    ASSERT_EQ(fleet.start(), "");

    const std::vector<std::string> args = {"--port", port_arg, "--timeout",
                                           "5",      "-q",     "127.0.6.30-69"};
    const Result table = run(args);
    EXPECT_EQ(table.status, 0);
    const auto lines = split_lines(table.out);
    // The heading plus 40 devices.
    ASSERT_EQ(lines.size(), 41u);
    // Each line holds four cells of at most 48 characters (a cut one ends in "…", 3 bytes).
    for (const auto& line : lines) EXPECT_LE(line.size(), 4 * (48 + 2) + 2);
    EXPECT_NE(lines[21].find("127.0.6.50  Wxxx"), std::string::npos);
    // "W", 46 x and "…" make the cut cell of 48 characters.
    EXPECT_NE(lines[21].find(std::string(47 - 1, 'x') + "\u2026"), std::string::npos);

    // JSON Lines (the records, --explain's and --watch's events) keep the documented 1,024 code
    // points of it; CSV keeps it whole.
    const std::size_t kept_width = 1024;
    // "W", 1,022 x and "…" are the 1,024 code points kept.
    const std::string cut = "W" + std::string(kept_width - 2, 'x') + "\u2026";
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), args.begin(), args.end());
        return extra;
    };
    // product picks where the product sits in a record; exactly one record must belong to .50, and
    // every line must stay below 4 × 1,024 bytes.
    auto product_of = [&](const std::vector<std::string>& records, auto&& product) {
        std::size_t named = 0;
        for (const auto& line : records) {
            SCOPED_TRACE(line.substr(0, 200));
            EXPECT_LT(line.size(), 4 * kept_width);
            const auto record = boost::json::parse(line).as_object();
            if (record.at("ip") != "127.0.6.50") continue;
            ++named;
            EXPECT_EQ(std::string(product(record).as_string()), cut);
        }
        EXPECT_EQ(named, 1u);
    };
    const Result jsonl = run(with({"--format=jsonl"}));
    EXPECT_EQ(jsonl.status, 0);
    product_of(split_lines(jsonl.out), [](const auto& r) { return r.at("product"); });
    EXPECT_EQ(split_lines(jsonl.out).size(), 40u);

    const Result explain = run(with({"--explain", "--format=jsonl"}));
    EXPECT_EQ(explain.status, 0);
    product_of(split_lines(explain.out), [](const auto& r) { return r.at("row").at("product"); });

    const test_support::TempFile watched(test_support::temp_path("cli_long_watch.jsonl"));
    const std::string& events = watched.path();
    // With --watch the program keeps scanning until stopped; the test waits for the 40 found
    // events in the file before sending SIGINT.
    Program watch(with({"--watch", "1", "--format=jsonl", "-o", events}));
    while (split_lines(read_file(events)).size() < 40)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait().status, 130);
    product_of(split_lines(read_file(events)), [](const auto& r) { return r.at("product"); });

    const Result csv = run(with({"--format=csv"}));
    EXPECT_EQ(csv.status, 0);
    // CSV carries the whole million-byte name.
    EXPECT_NE(csv.out.find("127.0.6.50," + name + ",1.6.50,"), std::string::npos);
}

// Three short passes: a device that appears, one that changes, one that goes. The passes are a
// second apart, so that the moment the changing device is away between two simulators can
// never span two passes (which would make it gone).
TEST(cli_watch_run, reports_found_changed_and_gone) {
    // The simulators are swapped while one watch run is going: first .71 at 1.0 and .73; then .72
    // appears; then .71 comes back at 2.0 and .73 stays away.
    for (const char* format : {"jsonl", "table"}) {
        SCOPED_TRACE(format);
        devicesim::Options first;
        first.port = test_port;
        first.groups.push_back({"127.0.6.71", devicesim::Kind::device});  // changes
        first.groups.back().firmware = "1.0";
        first.groups.push_back({"127.0.6.73", devicesim::Kind::reply});  // goes; names no MAC
        first.groups.back().record = R"({"phoneName":"WGone","StationMode":"1","firmware":"1.3"})";
        // Held by pointer so that it can be destroyed part-way through the run.
        auto fleet = std::make_unique<devicesim::Simulator>(first);
        ASSERT_EQ(fleet->start(), "");

        // Nothing of an earlier run counts: the file is removed first.
        const test_support::TempFile events_file(test_support::temp_path("cli_watch_") + format +
                                                 ".txt");
        const std::string& out = events_file.path();
        Program program({"--port", port_arg, "--timeout", "1", "--watch", "1", "--format", format,
                         "-o", out, "127.0.6.71-73"});
        auto events_so_far = [&] { return split_lines(read_file(out)); };
        // Two events mean pass 1 has found .71 and .73.
        while (events_so_far().size() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        // One appears before the other changes, so that no pass can see the changing one
        // missing twice.
        devicesim::Options appearing;
        appearing.port = test_port;
        appearing.groups.push_back({"127.0.6.72", devicesim::Kind::device});
        devicesim::Simulator appeared(appearing);
        ASSERT_EQ(appeared.start(), "");
        // The new .72 is already answering before the first fleet goes; only then are .71 and .73
        // taken away and .71 brought back at 2.0.
        fleet.reset();
        devicesim::Options changed;
        changed.port = test_port;
        changed.groups.push_back({"127.0.6.71", devicesim::Kind::device});
        changed.groups.back().firmware = "2.0";
        devicesim::Simulator now(changed);
        ASSERT_EQ(now.start(), "");

        // Five events: the two first finds, .71 changed, .72 found, .73 gone.
        while (events_so_far().size() < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        program.signal(SIGINT);
        const Result r = program.wait();
        EXPECT_EQ(r.status, 130);
        EXPECT_NE(r.err.find("Pass 1: scanned 3 addresses, found 2 devices in "), std::string::npos)
            << r.err;

        // Each event as "event ip version"; the time is checked as such.
        std::vector<std::string> events;
        std::vector<std::size_t> columns;  // of the table: where address, version and MAC start
        for (const auto& line : events_so_far()) {
            SCOPED_TRACE(line);
            if (std::string(format) == "jsonl") {
                const auto e = boost::json::parse(line).as_object();
                // event, ip, product, version, mac and time.
                EXPECT_EQ(e.size(), 6u);
                EXPECT_TRUE(
                    std::regex_match(std::string(e.at("time").as_string()),
                                     std::regex(R"(20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z)")));
                if (e.at("ip").as_string() == "127.0.6.73") {
                    EXPECT_TRUE(e.at("mac").is_null());
                }
                events.push_back(std::string(e.at("event").as_string()) + ' ' +
                                 std::string(e.at("ip").as_string()) + ' ' +
                                 std::string(e.at("version").as_string()));
            } else {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(
                    line, m,
                    std::regex(
                        R"(20[0-9-]{8}T[0-9:]{8}Z  (found|changed|gone) +(\S+) +\S+ +(\S+) +\S+)")));
                events.push_back(m[1].str() + ' ' + m[2].str() + ' ' + m[3].str());
                // Every line's cells start in the same columns as the first line's.
                for (int cell = 2; cell <= 3; ++cell) {
                    // Records where the address and the version cell start; the MAC's start
                    // follows, after the last blank. That makes three columns per line.
                    columns.push_back(static_cast<std::size_t>(m.position(cell)));
                }
                columns.push_back(line.rfind(' ') + 1);
            }
        }
        ASSERT_EQ(events.size(), 5u);
        // Each line's three columns must match the first line's.
        for (std::size_t i = 3; i < columns.size(); ++i) EXPECT_EQ(columns[i], columns[i % 3]);
        // Pass 1 finds two (in the order they answer); later passes bring the rest.
        std::sort(events.begin(), events.begin() + 2);
        // ".71 changed" and ".72 found" can come in either order within one pass; sorted,
        // "changed" comes before "found".
        std::sort(events.begin() + 2, events.begin() + 4);
        EXPECT_EQ(events,
                  (std::vector<std::string>{"found 127.0.6.71 1.0", "found 127.0.6.73 1.3",
                                            "changed 127.0.6.71 2.0", "found 127.0.6.72 1.6.72",
                                            "gone 127.0.6.73 1.3"}));
    }
}

// A site visited again: WB-X devices of two versions and one that cannot be read, another
// product, and an address that answered last time and refuses now (127.0.6.35).
class cli_compare : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        devicesim::Options options;
        options.port = test_port;
        // Adds one device with the given name, firmware and MAC.
        auto add = [&](const char* address, const char* name, const char* firmware,
                       const char* mac) {
            devicesim::Group group;
            group.addresses = address;
            group.name = name;
            group.firmware = firmware;
            group.mac = mac;
            options.groups.push_back(std::move(group));
        };
        // Versions are compared part by part as numbers: 2.10.0 is newer than 2.4.1, so only .30
        // is older.
        add("127.0.6.30", "WB-X", "2.4.1", "m30");
        add("127.0.6.31", "WB-X", "2.10.0", "m31");
        add("127.0.6.32", "WB-X", "2.10.0", "m32");
        add("127.0.6.33", "WB-X", "odd one", "m33");
        add("127.0.6.34", "WC", "1.0", "m34");
        options.groups.push_back({"127.0.6.36", devicesim::Kind::silent});
        // A name longer than JSON Lines keep, and a MAC that reads as CSV's absent one.
        add("127.0.6.37", "", "1.0", "None");
        options.groups.back().name = "W" + std::string(1100, 'x');
        // A product whose newer device answers well after its older one.
        add("127.0.6.38", "WD", "1.0", "m38");
        add("127.0.6.39", "WD", "2.0", "m39");
        options.groups.back().kind = devicesim::Kind::slow;
        options.groups.back().interval = std::chrono::milliseconds(2);
        simulator_ = std::make_unique<devicesim::Simulator>(options);
        ASSERT_EQ(simulator_->start(), "");
    }
    static void TearDownTestSuite() { simulator_.reset(); }

    // Only .30 to .35; the silent and later addresses are used by tests that name them.
    static std::vector<std::string> scan_args(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--port", port_arg, "--timeout", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("127.0.6.30-35");
        return args;
    }

    // The last line of each address: its final row.
    static std::map<std::string, std::string> last_lines(const std::string& out) {
        std::map<std::string, std::string> rows;
        for (const auto& line : split_lines(out)) {
            const auto record = boost::json::parse(line).as_object();
            rows[std::string(record.at("ip").as_string())] = line;
        }
        return rows;
    }

    static inline std::unique_ptr<devicesim::Simulator> simulator_;
};

TEST_F(cli_compare, older_firmware_on_every_row_and_the_versions_summed_up) {
    // Without --timeout the default applies; .35 refuses at once, so the run does not wait on it.
    const Result table = run(scan_args({"--summary", "-q"}));
    EXPECT_EQ(table.status, 0);
    // The summary lines after the table count each version per product.
    EXPECT_EQ(table.out,
              "IP          Product Name  Version  MAC  Older firmware\n"
              "127.0.6.30  WB-X          2.4.1    m30  yes\n"
              "127.0.6.31  WB-X          2.10.0   m31  no\n"
              "127.0.6.32  WB-X          2.10.0   m32  no\n"
              "127.0.6.33  WB-X          odd one  m33  no\n"
              "127.0.6.34  WC            1.0      m34  no\n"
              "WB-X: 2.10.0 on 2 devices, 2.4.1 on 1 device, odd one on 1 device\n"
              "WC: 1.0 on 1 device\n");
    EXPECT_EQ(table.err, "");

    // Streamed: a row is written as it comes, and again at the end when a newer version found
    // after it made it older; its last line is final, and only older ones are written twice.
    const Result jsonl = run(scan_args({"--format", "jsonl", "--summary"}));
    EXPECT_EQ(jsonl.status, 0);
    const auto rows = last_lines(jsonl.out);
    EXPECT_EQ(
        rows,
        (std::map<std::string, std::string>{
            {"127.0.6.30",
             R"({"ip":"127.0.6.30","product":"WB-X","version":"2.4.1","mac":"m30","older_firmware":true})"},
            {"127.0.6.31",
             R"({"ip":"127.0.6.31","product":"WB-X","version":"2.10.0","mac":"m31","older_firmware":false})"},
            {"127.0.6.32",
             R"({"ip":"127.0.6.32","product":"WB-X","version":"2.10.0","mac":"m32","older_firmware":false})"},
            {"127.0.6.33",
             R"({"ip":"127.0.6.33","product":"WB-X","version":"odd one","mac":"m33","older_firmware":false})"},
            {"127.0.6.34",
             R"({"ip":"127.0.6.34","product":"WC","version":"1.0","mac":"m34","older_firmware":false})"},
        }));
    std::map<std::string, int> written;
    // Counts lines by their text up to the first comma, that is by the address field.
    for (const auto& line : split_lines(jsonl.out)) ++written[line.substr(0, line.find(','))];
    for (const auto& [ip, times] : written)
        EXPECT_EQ(times, ip == R"({"ip":"127.0.6.30")" ? times : 1) << ip;
    EXPECT_LE(written[R"({"ip":"127.0.6.30")"], 2);
    // The summary goes to standard error, before the run's line.
    EXPECT_EQ(jsonl.err.rfind("WB-X: 2.10.0 on 2 devices, 2.4.1 on 1 device, odd one on 1 "
                              "device\nWC: 1.0 on 1 device\nScanned 6 addresses, found 5 ",
                              0),
              0u)
        << jsonl.err;

    const Result csv = run(scan_args({"--format", "csv", "-q"}));
    auto csv_lines = split_lines(csv.out, "\r\n");
    EXPECT_EQ(csv_lines.front(), "ip,product,version,mac,older_firmware");
    // Its last line of .30 says older, whether or not .31 and .32 answered before it.
    std::string last_30;
    // The last .30 line counts, since a first line written before .31 or .32 answered may say
    // false.
    for (const auto& line : csv_lines)
        if (line.starts_with("127.0.6.30,")) last_30 = line;
    EXPECT_EQ(last_30, "127.0.6.30,WB-X,2.4.1,m30,true") << csv.out;
}

// A row written before a newer device of its product answered is written again at the end, as
// older; its first line said what was known then.
TEST_F(cli_compare, a_row_made_older_later_is_written_again) {
    for (const char* format : {"jsonl", "csv"}) {
        SCOPED_TRACE(format);
        // .39 answers slowly, so .38 is written first as not older; once .39 has answered, .38 is
        // written again as older.
        const Result r = run({"--port", port_arg, "--format", format, "-q", "127.0.6.38-39"});
        EXPECT_EQ(r.status, 0);
        if (std::string(format) == "jsonl") {
            EXPECT_EQ(
                split_lines(r.out),
                (std::vector<std::string>{
                    R"({"ip":"127.0.6.38","product":"WD","version":"1.0","mac":"m38","older_firmware":false})",
                    R"({"ip":"127.0.6.39","product":"WD","version":"2.0","mac":"m39","older_firmware":false})",
                    R"({"ip":"127.0.6.38","product":"WD","version":"1.0","mac":"m38","older_firmware":true})"}));
        } else {
            EXPECT_EQ(r.out,
                      "ip,product,version,mac,older_firmware\r\n127.0.6.38,WD,1.0,m38,false\r\n"
                      "127.0.6.39,WD,2.0,m39,false\r\n127.0.6.38,WD,1.0,m38,true\r\n");
        }
    }
}

// A scan compared with its own output, in every format, is the same scan: texts are compared as
// the file could hold them.
TEST_F(cli_compare, a_scan_is_the_same_as_its_own_file) {
    for (const char* format : {"jsonl", "csv"}) {
        SCOPED_TRACE(format);
        const test_support::TempFile earlier(test_support::temp_path("cli_compare_own"));
        const std::vector<std::string> scan = {"--port", port_arg, "-q", "127.0.6.30-35,37"};
        std::vector<std::string> first = {"--format", format, "-o", earlier.path()};
        first.insert(first.end(), scan.begin(), scan.end());
        ASSERT_EQ(run(first).status, 0);
        std::vector<std::string> second = {"--format", "jsonl", "--compare", earlier.path()};
        second.insert(second.end(), scan.begin(), scan.end());
        const Result r = run(second);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto rows = last_lines(r.out);
        EXPECT_EQ(rows.size(), 6u);
        for (const auto& [ip, line] : rows)
            EXPECT_NE(line.find("\"change\":\"same\""), std::string::npos) << line;
    }
}

TEST_F(cli_compare, marks_against_every_kind_of_earlier_file) {
    // The last visit: .30 as now, .31 on 2.4.1, .32 not there, .34 its MAC in capitals (the
    // same MAC), .35 there (it refuses now), .99 there but not asked now.
    const std::vector<probe::DeviceRow> last = {
        {"127.0.6.30", "WB-X", "2.4.1", "m30"},      {"127.0.6.31", "WB-X", "2.4.1", "m31"},
        {"127.0.6.33", "WB-X", "odd one", "m33"},    {"127.0.6.34", "WC", "1.0", "M34"},
        {"127.0.6.35", "=W1", "1.0", "None", false}, {"127.0.6.99", "WB-X", "1.0", "m99"}};
    auto csv = [&](std::string heading, std::string extra) {
        std::string file = heading + "\r\n";
        for (const auto& row : last) {
            std::string line = row.ip + "," + row.product + "," + row.version + "," + row.mac;
            // The product "=W1" is written in CSV's defused form, with a leading apostrophe.
            if (row.product == "=W1") line = row.ip + ",'=W1," + row.version + "," + row.mac;
            file += line + extra + "\r\n";
        }
        return file;
    };
    // front goes before the row's fields and back after them, to build the record shapes of other
    // outputs.
    auto jsonl = [&](std::string front, std::string back) {
        std::string file;
        for (const auto& row : last) {
            file += "{" + front + "\"ip\":\"" + row.ip + "\",\"product\":\"" + row.product +
                    "\",\"version\":\"" + row.version +
                    "\",\"mac\":" + (row.has_mac ? "\"" + row.mac + "\"" : std::string("null")) +
                    back + "}\n";
        }
        return file;
    };
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* what;
        std::string file;
    };
    const Case cases[] = {
        {"--format csv", csv("ip,product,version,mac,older_firmware", ",false")},
        {"--csv-bom", bom + csv("ip,product,version,mac,older_firmware", ",false")},
        {"an earlier version's CSV", csv("ip,product,version,mac", "")},
        {"the window's export", bom + csv("ip,product,version,mac,change", ",as before")},
        {"--format jsonl", jsonl("", ",\"older_firmware\":false")},
        {"an earlier version's JSON Lines", jsonl("", "")},
        {"--watch",
         "{\"event\":\"found\",\"ip\":\"127.0.6.32\",\"product\":\"WB-X\","
         "\"version\":\"1\",\"mac\":null,\"time\":\"2026-11-02T10:00:00Z\"}\n" +
             jsonl("\"event\":\"found\",", ",\"time\":\"2026-11-02T10:00:00Z\"") +
             "{\"event\":\"gone\",\"ip\":\"127.0.6.32\",\"product\":\"WB-X\","
             "\"version\":\"1\",\"mac\":null,\"time\":\"2026-11-02T10:01:00Z\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test_support::TempFile earlier(test_support::temp_path("cli_compare_earlier"));
        std::ofstream(earlier.path(), std::ios::binary) << c.file;
        const Result r = run(scan_args({"--format", "jsonl", "--compare", earlier.path()}));
        EXPECT_EQ(r.status, 0) << r.err;
        // .34's MAC differs from the file only in letter case and is still the same; .35 is gone
        // with its earlier texts; .99 was not asked for and gives no row.
        EXPECT_EQ(
            last_lines(r.out),
            (std::map<std::string, std::string>{
                {"127.0.6.30",
                 R"({"ip":"127.0.6.30","product":"WB-X","version":"2.4.1","mac":"m30","older_firmware":true,"change":"same"})"},
                {"127.0.6.31",
                 R"({"ip":"127.0.6.31","product":"WB-X","version":"2.10.0","mac":"m31","older_firmware":false,"change":"changed","was":{"version":"2.4.1"}})"},
                {"127.0.6.32",
                 R"({"ip":"127.0.6.32","product":"WB-X","version":"2.10.0","mac":"m32","older_firmware":false,"change":"new"})"},
                {"127.0.6.33",
                 R"({"ip":"127.0.6.33","product":"WB-X","version":"odd one","mac":"m33","older_firmware":false,"change":"same"})"},
                {"127.0.6.34",
                 R"({"ip":"127.0.6.34","product":"WC","version":"1.0","mac":"m34","older_firmware":false,"change":"same"})"},
                {"127.0.6.35",
                 R"({"ip":"127.0.6.35","product":"=W1","version":"1.0","mac":null,"older_firmware":false,"change":"gone"})"},
            }))
            << r.out;
    }

    // The table and CSV say the same; the output of --compare is an earlier file in its turn.
    const test_support::TempFile earlier(test_support::temp_path("cli_compare_earlier.csv"));
    std::ofstream(earlier.path(), std::ios::binary) << csv("ip,product,version,mac", "");
    const Result table = run(scan_args({"--compare", earlier.path(), "-q"}));
    EXPECT_EQ(
        table.out,
        "IP          Product Name  Version  MAC   Older firmware  Change\n"
        "127.0.6.30  WB-X          2.4.1    m30   yes             same\n"
        "127.0.6.31  WB-X          2.10.0   m31   no              changed: version was 2.4.1\n"
        "127.0.6.32  WB-X          2.10.0   m32   no              new\n"
        "127.0.6.33  WB-X          odd one  m33   no              same\n"
        "127.0.6.34  WC            1.0      m34   no              same\n"
        "127.0.6.35  =W1           1.0      None  no              gone\n");
    const test_support::TempFile second(test_support::temp_path("cli_compare_second.csv"));
    // A comparison written as CSV carries the change and the was_ columns, and can serve as an
    // earlier file itself.
    const Result written =
        run(scan_args({"--format", "csv", "--compare", earlier.path(), "-q", "-o", second.path()}));
    EXPECT_EQ(written.status, 0);
    auto lines = split_lines(read_file(second.path()), "\r\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "ip,product,version,mac,older_firmware,change,was_product,was_version,was_mac");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "127.0.6.31,WB-X,2.10.0,m31,false,changed,,2.4.1,"),
        lines.end());
    // The gone row comes last, with empty was_ cells and its product defused again.
    EXPECT_EQ(lines.back(), "127.0.6.35,'=W1,1.0,None,false,gone,,,");
    const Result again = run(scan_args({"--format", "jsonl", "--compare", second.path(), "-q"}));
    for (const auto& [ip, line] : last_lines(again.out)) {
        SCOPED_TRACE(ip);
        // As the second visit left them: every device the same, and .35 no longer known.
        EXPECT_NE(line.find("\"change\":\"same\""), std::string::npos) << line;
    }
    // .35 was gone in the second file, so it is no longer known: five rows.
    EXPECT_EQ(last_lines(again.out).size(), 5u);
}

TEST_F(cli_compare, an_earlier_file_that_cannot_be_read_stops_before_any_probe) {
    // The name holds an escape character, which the error has to show escaped.
    const std::string missing = test_support::temp_path("cli_compare_missing\x1b[31m.csv");
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: the file is not there
        std::string error;                // after "cannot compare with NAME: "
    };
    const Case cases[] = {
        {"missing", std::nullopt, "No such file or directory"},
        {"empty", "", "the file is empty"},
        {"another program's CSV", "Name;Address\r\n",
         "it is no earlier scan of this tool: its first line is neither a CSV heading with ip, "
         "product, version and mac nor a JSON Lines record"},
        {"--explain's JSON Lines", "{\"ip\":\"127.0.6.30\",\"outcome\":\"found\"}\n",
         "line 1 is not a device record of this tool's JSON Lines (no \"product\" text)"},
        {"invalid UTF-8", "ip,product,version,mac\r\n127.0.6.30,W\xff,1,m\r\n",
         "line 2 is not UTF-8 text"},
        {"an escape sequence in an address", "ip,product,version,mac\r\n\x1b]0;x\x07,W,1,m\r\n",
         "line 2's ip is no IPv4 address"},
        {"a line without end", "ip,product,version,mac\r\n" + std::string(5 * 1024 * 1024, 'x'),
         "line 2 is longer than 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The missing case writes nothing, so the path does not exist.
        const test_support::TempFile earlier(missing);
        if (c.file) std::ofstream(earlier.path(), std::ios::binary) << *c.file;
        // 127.0.6.36 never answers: a probe of it would hold the program for 300 s.
        const Result r = run(
            {"--port", port_arg, "--timeout", "300", "--compare", earlier.path(), "127.0.6.30-36"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The file's name escaped, as every text of the file would be.
        EXPECT_EQ(r.err, "orvenna-discover: cannot compare with " +
                             test_support::temp_path("cli_compare_missing\\x1b[31m.csv") + ": " +
                             c.error + "\n");
    }
}

}  // namespace
