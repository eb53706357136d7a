// orvenna-discover's system on Linux: signalfd for SIGINT, SIGTERM and SIGHUP, an eventfd for
// the worker's wake-ups, poll, isatty and TIOCGWINSZ.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "cli/console.h"

namespace cli::console {

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

void open_input(std::ifstream& in, const std::string& path) { in.open(path, std::ios::binary); }

int open_output(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool close_output(int fd) { return ::close(fd) == 0; }

// Signals are blocked on every thread of a scan, so a write is never cut short by one.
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

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::size_t terminal_width() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

bool terminal_redraws() { return true; }

QuietThreads::QuietThreads() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
}

QuietThreads::~QuietThreads() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

namespace {

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
    return signals;
}

}  // namespace

// Ctrl-C and its kin are taken on this thread through a descriptor; blocked before the worker
// starts, they are blocked there too and never interrupt a write.
Stops::Stops() {
    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    first_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    second_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Stops::~Stops() {
    if (first_ >= 0) ::close(first_);
    if (second_ >= 0) ::close(second_);
}

bool Stops::ready() const { return first_ >= 0 && second_ >= 0; }

void Stops::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(second_, &one, sizeof one);
}

int Stops::wait(std::optional<std::chrono::milliseconds> timeout) {
    const int wait_ms =
        timeout ? static_cast<int>(std::min<long long>(timeout->count(), 60000)) : -1;
    pollfd fds[2] = {{first_, POLLIN, 0}, {second_, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0) return 0;
    if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(second_, &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(first_, &info, sizeof info) == sizeof info) {
            return 128 + static_cast<int>(info.ssi_signo);
        }
    }
    return 0;
}

}  // namespace cli::console
