#pragma once

// What orvenna-discover needs of the system it runs on: its arguments, its output file, writing
// to standard output and error, the terminal, and the requests to stop (Ctrl-C and its kin).
// console_posix.cpp serves Linux (signalfd, eventfd, poll), console_win.cpp Windows (console
// control handlers, wide-character file names, UTF-8 on a console whatever its code page).

#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

namespace cli::console {

// Once, first thing in main: the arguments in UTF-8 (on Windows read from the wide command line,
// so that non-ASCII file names survive whatever the code page), and standard output and error
// set up for them (on Windows binary, so that a data line ends in "\n" as on Linux).
std::vector<std::string> arguments(int argc, char** argv);

// The standard descriptors.
inline constexpr int standard_output = 1;
inline constexpr int standard_error = 2;

// Opens the file named in UTF-8 for reading, as bytes (on Windows by its wide-character name).
void open_input(std::ifstream& in, const std::string& path);
// Opens (creates or empties) the file named in UTF-8 for writing; its descriptor, or -1 with
// errno set.
int open_output(const std::string& path);
// Closes a descriptor of open_output; false with errno set when the data did not all get out.
bool close_output(int fd);

// Writes all of text, or fails with errno set (EPIPE when the reader has gone). On a Windows
// console the UTF-8 text is written as wide characters, whatever the console's code page.
bool write_all(int fd, std::string_view text);

// Whether fd is a terminal (on Windows a console: not a pipe, a file or NUL).
bool is_terminal(int fd);
// The width of standard error's terminal in columns; 80 when it cannot be told.
std::size_t terminal_width();
// Whether standard error's terminal takes the escape sequences that redraw a line ("\x1b[K");
// on a Windows console that cannot (virtual-terminal processing off or missing) the progress
// line is drawn with blanks instead.
bool terminal_redraws();

// Blocks the requests to stop on the thread that makes it and the threads it starts while it
// lives (POSIX signals; nothing on Windows, whose control handler runs on a thread of its own):
// a thread that must never take Ctrl-C starts within one.
class QuietThreads {
  public:
    QuietThreads();
    ~QuietThreads();
    QuietThreads(const QuietThreads&) = delete;
    QuietThreads& operator=(const QuietThreads&) = delete;

  private:
#ifndef _WIN32
    sigset_t saved_;
#endif
};

// The requests to stop a scan, and the worker's wake-ups, taken on the main thread:
// SIGINT, SIGTERM and SIGHUP on Linux; Ctrl-C, Ctrl-Break and a closed console window (also
// logging off and shutting down) on Windows. One per program, made before the worker starts.
class Stops {
  public:
    Stops();
    ~Stops();
    Stops(const Stops&) = delete;
    Stops& operator=(const Stops&) = delete;

    // False when the system refused (the reason in errno).
    bool ready() const;
    // Any thread: ends a wait of the main thread.
    void wake();
    // Main thread: waits for a request to stop, a wake-up or the time (none: for ever);
    // returns the exit status the request asks for (128 + the signal's number: 130 for Ctrl-C,
    // 143 for SIGTERM or Ctrl-Break, 129 for SIGHUP or a closed console), or 0.
    int wait(std::optional<std::chrono::milliseconds> timeout);

  private:
    int first_ = -1;
    int second_ = -1;
};

#ifdef _WIN32
// The console control handler that a Stops installs, for tests: delivers the event (CTRL_C_EVENT
// and its kin) as Windows does, on the caller's thread. Returns what Windows is told: nonzero
// when a Stops took it.
int deliver_console_event(unsigned long event);
#endif

}  // namespace cli::console
