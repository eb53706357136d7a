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
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace probe {

class Connector;

// Where the probes of a client connect from: one Connector per io_context, made on its first
// connect and kept for as long as any of its connects is under way.
//
// It also counts the sockets its probes hold. A probe that cannot get a socket because the
// process or the system is out of descriptors or buffers (EMFILE, ENFILE, ENOBUFS, ENOMEM) waits
// until another probe of the run gives one back, and tries again: an address is never counted
// as "nothing found" for want of a descriptor.
class Connections {
  public:
    std::shared_ptr<Connector> on(const boost::asio::any_io_executor& executor);

    // The io_context's thread: a probe has closed the socket that connect_socket gave it.
    void closed();
    // Sockets of the run open right now.
    std::size_t held() const { return held_; }

  private:
    friend boost::asio::awaitable<int> open_socket(Connections&);
    friend boost::asio::awaitable<void> wait_for_descriptor(Connections&, int,
                                                            std::chrono::steady_clock::time_point&);

  public:
    struct Waiter;

  private:
    std::weak_ptr<Connector> current_;
    std::size_t held_ = 0;
    std::vector<Waiter*> waiting_;  // probes waiting for a descriptor, longest first
};

// A connected socket of a run, owned: destroying it closes the socket, and only then tells the
// run's Connections that its descriptor is back. The socket may be moved out into a stream;
// the Connection must then outlive that stream (declare it first), so that the count follows
// the descriptor.
class Connection {
  public:
    Connection(boost::asio::ip::tcp::socket socket, Connections& connections)
        : ticket_(&connections), socket_(std::move(socket)) {}
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }

  private:
    struct Ticket {
        explicit Ticket(Connections* connections) : connections(connections) {}
        Ticket(Ticket&& other) noexcept : connections(std::exchange(other.connections, nullptr)) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (connections != nullptr) connections->closed();
        }
        Connections* connections;
    };
    Ticket ticket_;  // first: destroyed after the socket
    boost::asio::ip::tcp::socket socket_;
};

// Thrown by a probe that can get no socket even though no probe of its run holds one, for
// longer than a descriptor takes to come free: the run cannot go on.
class OutOfDescriptors : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The io_context's thread: connects a non-blocking TCP socket to `to`, within timeout from the
// moment the socket exists (a probe that waited for a descriptor loses none of its time); sets
// deadline to that moment plus timeout. Returns the connected socket, owned, or nothing when the
// address refused, was unreachable or did not answer in time. A frame destroyed while it waits (its
// io_context stopped and destroyed) closes the socket and leaves nothing behind. Throws
// OutOfDescriptors as above.
boost::asio::awaitable<std::optional<Connection>> connect_socket(
    Connections& connections, const boost::asio::ip::tcp::endpoint& to,
    std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point& deadline);

}  // namespace probe
