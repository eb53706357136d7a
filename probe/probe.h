#pragma once

// One device information probe over HTTPS, and what it needs from its run. Engine only: this
// header brings in Asio and OpenSSL, so the window never includes it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "probe/connect.h"
#include "probe/device.h"
#include "probe/record.h"

namespace probe {

// A counting semaphore for the coroutines of one io_context (one thread, no locking). A waiter
// costs one small entry (an idle timer in its own frame); nothing else is allocated until it
// holds a slot.
//
// Teardown: nothing here ever resumes a coroutine while its frame is being destroyed. When the
// io_context is stopped and destroyed, the frames of waiting probes go with it (their wait is an
// operation of the io_context) and unhook themselves from the semaphore; a probe that held a
// slot simply never gives it back, which is harmless because the run is over. The semaphore and
// the io_context may be destroyed in either order.
class Semaphore {
  public:
    explicit Semaphore(std::size_t slots);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // The io_context's thread: waits for a free slot and takes it. Waiters are served first come,
    // first served.
    boost::asio::awaitable<void> acquire();
    // The io_context's thread: gives a slot back, handing it to the longest waiter if any. The
    // waiter resumes later through the io_context, never inside this call.
    void release();

    std::size_t available() const { return available_; }
    std::size_t waiting() const { return waiting_; }

  private:
    struct Waiter;
    void unlink(Waiter& waiter);

    std::size_t available_;
    std::size_t waiting_ = 0;
    Waiter* head_ = nullptr;  // the longest waiter
    Waiter* tail_ = nullptr;
};

// What every probe of one run shares: the TLS client (one SSL_CTX, configured once), the count of
// open connections, and the count of finished probes that progress reports carry.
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
    // Any thread; the client is then used on the run's thread only.
    // probe_cnt: how many probes the run has, the total of its progress reports.
    explicit Client(Settings settings = {}, std::size_t probe_cnt = 1);
    const Settings& settings() const { return settings_; }
    std::size_t probe_cnt() const { return probe_cnt_; }
    // One more probe has finished: how many have, this one included.
    std::size_t count_finished() { return ++finish_cnt_; }
    boost::asio::ssl::context& tls();
    Connections& connections() { return connections_; }

  private:
    Settings settings_;
    std::optional<boost::asio::ssl::context> tls_;
    Connections connections_;
    std::size_t probe_cnt_;
    std::size_t finish_cnt_ = 0;
};

// One probe: waits for a slot of the semaphore, asks ip for its device information record and
// reports to sink (a row or "bad resp json", then always on_progress with the client's count,
// unless the run's loop is stopped first). Holds the slot until on_progress has returned. Runs on
// the run's io_context thread. Whatever the device does ends as a value (a row or none); only the
// run's own trouble (std::bad_alloc, OutOfDescriptors, another std::system_error, an exception of
// the sink) leaves it as an exception, after the slot is given back, and then nothing is reported
// for ip. The TCP and TLS streams and the buffers exist only while the probe holds its slot. The
// semaphore, client and sink must outlive the probe's frame (a stopped loop destroys frames without
// resuming them, and then touches none of the three).
boost::asio::awaitable<void> async_scan(std::string ip, Semaphore& semaphore, Client& client,
                                        Sink& sink);

}  // namespace probe
