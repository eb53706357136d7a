#pragma once

// The TCP connects of one io_context's probes, made outside Asio's socket machinery: the sockets
// that are still connecting sit in one epoll set of their own, which the io_context watches as a
// single descriptor. A refused or silent address then costs what the kernel needs (socket,
// connect, epoll_ctl, getsockopt, close) and no Asio socket, reactor registration or per-socket
// timer; only a connected socket becomes an Asio socket. Engine only; one thread, no locking.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace probe {

class Connector;

// Where the probes of a client connect from: one Connector per io_context, made on its first
// connect and kept for as long as any of its connects is under way.
class Connections {
public:
    std::shared_ptr<Connector> on(const boost::asio::any_io_executor& executor);

private:
    std::weak_ptr<Connector> current_;
};

// The io_context's thread: connects a non-blocking TCP socket to `to` by deadline. Returns its
// descriptor (the caller owns it), or -1 when the address refused, was unreachable or did not
// answer in time. A frame destroyed while it waits (its io_context stopped and destroyed)
// closes the socket and leaves nothing behind.
boost::asio::awaitable<int> connect_socket(Connections& connections,
                                           const boost::asio::ip::tcp::endpoint& to,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace probe
