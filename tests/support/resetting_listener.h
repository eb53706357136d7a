#pragma once

// A TCP listener that resets its connection as soon as it has accepted it, at the moment the
// test chooses (reset_one()), so that a test can order the reset against what the connecting
// side does: the kernel completes the connection before it is accepted.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace test_support {

class ResettingListener {
  public:
#ifdef _WIN32
    using Socket = SOCKET;
    static constexpr Socket none = INVALID_SOCKET;
#else
    using Socket = int;
    static constexpr Socket none = -1;
#endif

    ResettingListener(const char* ip, std::uint16_t port) {
#ifdef _WIN32
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#ifndef _WIN32
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &addr.sin_addr);
        ok_ = fd_ != none && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    ~ResettingListener() {
        close(fd_);
#ifdef _WIN32
        ::WSACleanup();
#endif
    }
    ResettingListener(const ResettingListener&) = delete;
    ResettingListener& operator=(const ResettingListener&) = delete;

    bool ok() const { return ok_; }

    // Waits for a connection (ten seconds at most: a bound for a test gone wrong, not a
    // measure), accepts it and resets it (a close with a linger of zero). False when none came.
    bool reset_one() {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd_, &readable);
        timeval patience{10, 0};
        if (::select(static_cast<int>(fd_) + 1, &readable, nullptr, nullptr, &patience) != 1) {
            return false;
        }
        const Socket connection = ::accept(fd_, nullptr, nullptr);
        if (connection == none) return false;
        linger abort{};
        abort.l_onoff = 1;
        abort.l_linger = 0;
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                     sizeof abort);
        close(connection);
        return true;
    }

  private:
    static void close(Socket socket) {
#ifdef _WIN32
        ::closesocket(socket);
#else
        ::close(socket);
#endif
    }

    Socket fd_ = none;
    bool ok_ = false;
};

}  // namespace test_support
