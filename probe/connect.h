#pragma once

// The TCP connects of one run's probes. By default they are made outside Asio's socket
// machinery: the sockets that are still connecting sit in one epoll set of their own, which the
// io_context watches as a single descriptor. A refused or silent address then costs what the
// kernel needs (socket, connect, epoll_ctl, getsockopt, close) and no Asio socket, reactor
// registration or per-socket timer; only a connected socket becomes an Asio socket. Built with
// ODT_ASIO_CONNECT, a connect is Asio's own async_connect under a Beast stream's expiry instead,
// so that bench/run can set the two side by side. Engine only; one thread, no locking.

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

// The connects of one run: its connector (the epoll set of the sockets still connecting, made on
// the first connect and kept for the run) and the count of the sockets its probes hold. Belongs
// to one io_context, and must outlive every probe frame of it: probe::Run keeps that order.
//
// A probe that cannot get a socket because the process or the system is out of descriptors or
// buffers (EMFILE, ENFILE, ENOBUFS, ENOMEM) waits until another probe of the run gives one back,
// and tries again: an address is never counted as "nothing found" for want of a descriptor.
class Connections {
  public:
    // Counts one socket of the run, from the moment it is made until it is closed: the owner of
    // the socket declares its ticket first, so that the ticket goes after the socket.
    class Ticket {
      public:
        explicit Ticket(Connections& connections) : connections_(&connections) {
            ++connections.held_;
        }
        Ticket(Ticket&& other) noexcept
            : connections_(std::exchange(other.connections_, nullptr)) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (connections_ != nullptr) connections_->closed();
        }

      private:
        Connections* connections_;
    };

    // executor: the run's io_context.
    explicit Connections(boost::asio::any_io_executor executor);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // The io_context's thread: the run's connector, made on first use. Throws std::system_error
    // when its epoll set cannot be made (no descriptor left, for one).
    Connector& connector();
    // Sockets of the run open right now.
    std::size_t held() const { return held_; }

    struct Waiter;

  private:
    friend boost::asio::awaitable<void> wait_for_descriptor(Connections&, int,
                                                            std::chrono::steady_clock::time_point&);
    // A socket of the run has been closed: wakes the longest waiter for a descriptor, if any.
    void closed();

    boost::asio::any_io_executor executor_;
    std::unique_ptr<Connector> connector_;
    std::size_t held_ = 0;
    std::vector<Waiter*> waiting_;  // probes waiting for a descriptor, longest first
};

// A connected socket of a run, owned: destroying it closes the socket, and only then tells the
// run's Connections that its descriptor is back. The socket may be moved out into a stream;
// the Connection must then outlive that stream (declare it first), so that the count follows
// the descriptor.
class Connection {
  public:
    Connection(boost::asio::ip::tcp::socket socket, Connections::Ticket ticket)
        : ticket_(std::move(ticket)), socket_(std::move(socket)) {}
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }

  private:
    Connections::Ticket ticket_;  // first: destroyed after the socket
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
// address refused, was unreachable or did not answer in time. A frame destroyed while it waits
// (its loop shut down) closes the socket and leaves nothing behind. Throws OutOfDescriptors as
// above. connections and deadline are references: the Run's and the awaiting caller's frame's,
// both of which outlive this frame. With error, a connect that fails sets it to why: the
// system's error number (ECONNREFUSED, EHOSTUNREACH, ...), ETIMEDOUT when the deadline passed.
boost::asio::awaitable<std::optional<Connection>> connect_socket(
    Connections& connections, boost::asio::ip::tcp::endpoint to, std::chrono::milliseconds timeout,
    std::chrono::steady_clock::time_point& deadline, int* error = nullptr);

}  // namespace probe
