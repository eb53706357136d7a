#pragma once

// A TCP listener that never accepts: the kernel completes the connection and the "device" never
// says a word, so a probe of it waits for its deadline. With full_queue, its accept queue is
// filled at once, so that the kernel drops every further SYN: a connect to it never completes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace test_support {

class SilentListener {
  public:
    SilentListener(const char* ip, std::uint16_t port, bool full_queue = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &addr.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, full_queue ? 0 : 64) == 0;
        if (ok_ && full_queue) {
            // A backlog of 0 holds one connection; it is never accepted.
            filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
            ok_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        }
    }
    ~SilentListener() {
        if (filler_ >= 0) ::close(filler_);
        ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // False when the address and port could not be bound (port 443 needs root).
    bool ok() const { return ok_; }

    // The connections waiting in its accept queue: since none is ever accepted, every
    // connection made to it so far, those closed again included (and the filler).
    std::size_t queued() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
        return info.tcpi_unacked;  // of a listening socket: its accept queue's length
    }

  private:
    int fd_ = -1;
    int filler_ = -1;
    bool ok_ = false;
};

}  // namespace test_support
