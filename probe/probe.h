#pragma once

// One device information probe over HTTPS, and what it needs from its run. Engine only: this
// header brings in Asio and OpenSSL, so the window never includes it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/device.h"
#include "probe/connect.h"
#include "probe/memory.h"
#include "probe/record.h"
#include "probe/wait_queue.h"

namespace probe {

// What a device may make its probe do without moving the exchange on. Every probe of a run
// shares the run's one thread, so work that a peer makes that thread do is paid for by every
// other probe's timers; past either bound the probe ends at once (the device is not listed) and
// the rest of what the peer sent is thrown away unread.
//
// The handshake: the bytes of the peer's records (headers included) until the handshake is
// done. A real flight is 1 to 20 KiB, a 100 KiB certificate chain (OpenSSL's own bound on one)
// in 1 KiB records some 100 KiB, and a flight of 1-byte records, which some embedded stacks
// write, six bytes a byte: 256 KiB lets each of them through and bounds what a peer can make the
// run's thread do before the exchange has begun (the deadline bounds the time).
inline constexpr std::size_t handshake_byte_limit = 256 * 1024;
// TLS records that carry no application data (handshake, change_cipher_spec and alert records),
// from the end of the handshake to the last byte of the exchange. A real exchange needs 0 to 4
// there: a session ticket or two, a close_notify. OpenSSL bounds empty application-data records
// itself (32 in a row), and 5 warning alerts in a row.
inline constexpr std::size_t records_without_data_limit = 256;
// Handshake messages after the handshake (TLS 1.3 KeyUpdate and NewSessionTicket, TLS 1.2
// HelloRequest): a real server sends two tickets at most, and a KeyUpdate only after gigabytes.
// They are counted one by one, since one record can hold hundreds of them.
inline constexpr std::size_t post_handshake_message_limit = 32;

// A counting semaphore for the coroutines of one io_context (one thread, no locking). A waiter
// costs one small entry (an idle timer in its own frame); nothing else is allocated until it
// holds a slot.
//
// Teardown as for WaitQueue: when the io_context is stopped and destroyed, the frames of waiting
// probes go with it and unhook themselves from the semaphore; a probe that held a slot simply
// never gives it back, which is harmless because the run is over. The semaphore and the
// io_context may be destroyed in either order.
class Semaphore {
  public:
    explicit Semaphore(std::size_t slots) : available_(slots) {}

    // The io_context's thread: waits for a free slot and takes it. Waiters are served first come,
    // first served: a slot freed while others wait is never taken past them.
    boost::asio::awaitable<void> acquire();
    // The io_context's thread: gives a slot back, handing it to the longest waiter if any. The
    // waiter resumes later through the io_context, never inside this call.
    void release();

    std::size_t available() const { return available_; }
    std::size_t waiting() const { return waiters_.size(); }

  private:
    struct Slot {};  // what a waiter asks for: one slot, nothing to tell apart

    std::size_t available_;
    WaitQueue<Slot> waiters_;
};

// What every probe of one run shares: the TLS client (one SSL_CTX, configured once), the run's
// connects and the count of open connections, and the count of finished probes that progress
// reports carry. A Run makes it, for its own loop.
//
// It accepts TLS 1.0 to 1.3 at OpenSSL security level 0 (RSA-1024, SHA-1) and verifies nothing:
// the probe sends no secret and authenticates no peer, so refusing weak crypto would protect
// nothing and would hide devices with old firmware. No session cache, no tickets, no
// renegotiation: every probe is a fresh, single exchange.
//
// The SSL_CTX is made on first use, by the first probe whose address accepted the connection:
// OpenSSL's first context takes milliseconds, which the first connects need not wait for.
class Client {
  public:
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The run's thread, like everything below.
    const Settings& settings() const { return settings_; }
    std::size_t probe_cnt() const { return probe_cnt_; }
    // One more probe has finished: how many have, this one included.
    std::size_t count_finished() { return ++finish_cnt_; }
    boost::asio::ssl::context& tls();
    Connections& connections() { return connections_; }
    // The bytes of replies the run's probes hold (Settings::run_memory_limit).
    MemoryBudget& memory() { return memory_; }

  private:
    friend class Run;
    Client(const boost::asio::any_io_executor& executor, Settings settings, std::size_t probe_cnt);

    Settings settings_;
    std::optional<boost::asio::ssl::context> tls_;
    Connections connections_;
    MemoryBudget memory_;
    std::size_t probe_cnt_;
    std::size_t finish_cnt_ = 0;
};

// One run of probes: its loop (an io_context driven by one thread) and the client its probes
// share, owned together so that they go in the order the probes need. Destroying a Run destroys
// first the frames of the probes still under way (a stopped loop abandons them), while the client
// they refer to is intact; then the client, whose connector is an I/O object of the loop; then
// the loop. The loop is shut down exactly once: a second shutdown is not harmless everywhere
// (Windows' I/O completion port joins its timer thread again and closes a handle that the first
// join closed, which by then may be another object's). Only a probe's semaphore and sink are the
// caller's; once the loop has returned, they may go before or after the Run.
class Run {
  public:
    // Any thread; the run is then driven by the one thread that runs its loop.
    // probe_cnt: how many probes the run has, the total of its progress reports.
    explicit Run(Settings settings = {}, std::size_t probe_cnt = 1);
    // Any thread but one inside the loop, once the loop has returned or was never run.
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // io_context::stop() is the one call here that another thread may make while the loop runs.
    boost::asio::io_context& loop() { return loop_; }
    Client& client() { return *client_; }

  private:
    // An io_context whose handlers (and with them the abandoned frames) can be destroyed before
    // its I/O objects' services are, and whose services are then destroyed by the Run: the
    // io_context's own destructor, which would shut them down again, finds none left.
    class Loop : public boost::asio::io_context {
      public:
        Loop() : boost::asio::io_context(1) {}
        using boost::asio::io_context::destroy;
        using boost::asio::io_context::shutdown;
    };

    Loop loop_;                       // first: destroyed last
    std::unique_ptr<Client> client_;  // refers to loop_; ~Run destroys it between the two steps
};

// A certificate's date as an outcome shows it: "2026-01-01T00:00:00Z", the year in four digits
// (0001 to 9999, as certificates write it).
std::string utc_text(const std::tm& tm);

// One probe: waits for a slot of the semaphore, asks ip for its device information record and
// reports to sink (a row or "bad resp json", then always on_progress with the client's count,
// unless the run's loop is stopped first). Holds the slot until on_progress has returned. Runs on
// the run's io_context thread. Whatever the device does ends as a value (a row or none); only the
// run's own trouble (std::bad_alloc, OutOfDescriptors, another std::system_error, an exception of
// the sink) leaves it as an exception, after the slot is given back, and then nothing is reported
// for ip. The TCP and TLS streams and the buffers exist only while the probe holds its slot. The
// client is the one of the Run whose loop runs the probe. The sink must outlive every step of the
// probe; a frame destroyed without being resumed (its Run going away) no longer calls it.
// References, not values: the client is the Run's, which destroys the probe's frame before
// itself; the semaphore and the sink are the caller's, who keeps them until the frame is gone (a
// run's feed holds them in the probe's completion handler).
//
// Every throw a probe can reach, and where it ends:
// - Beast's basic_fields (std::length_error, a field name or value over 65,533 bytes, in the head
//   or a trailer): caught in read_body's put, the probe ends bad_http ("a field is longer than
//   65,533 bytes"); with the default header limit the head and trailer bound refuses it first.
// - Beast's header::result (std::invalid_argument, a status over 999) and basic_fields::at
//   (std::out_of_range): unreachable, the parser reads three digits and the probe looks fields up
//   with operator[]. Beast's serializer and parser constructors: only for the probe's own request
//   and for moved parsers, never on a device's bytes.
// - Boost.JSON (system_error: object, array or string too large; depth): parse_record uses the
//   error-code parser and a depth limit, and a body of at most 1 MiB stays far below the size
//   limits; not_json or no_record otherwise. Charset decoding throws nothing but std::bad_alloc.
// - Asio and OpenSSL stream operations: every one awaited with as_tuple, failures are values
//   (tls_failure, closed). The TLS context and the SSL object (system_error when OpenSSL cannot
//   make one) and connect_socket (OutOfDescriptors, system_error): the run's own.
// - std::bad_alloc anywhere (the probe's buffers included; their sizes are bounded by the caps and
//   granted by the run's memory budget first, so a device cannot make them fail): the run's own;
//   the memory guard ends the run "out of memory" at the next probe's start or end either way.
// - The sink's own exceptions: the run's.
boost::asio::awaitable<void> async_scan(std::string ip, Semaphore& semaphore, Client& client,
                                        Sink& sink);

}  // namespace probe
