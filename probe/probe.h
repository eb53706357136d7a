#pragma once

// One device information probe over HTTPS, and what it needs from its run. Engine only: this
// header brings in Asio and OpenSSL, so the window never includes it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <coroutine>
#include <deque>
#include <string>

#include "probe/device.h"
#include "probe/record.h"

namespace probe {

// A counting semaphore for the coroutines of one io_context (one thread, no locking). A waiter
// costs one small entry; nothing else is allocated until it holds a slot.
class Semaphore {
public:
    explicit Semaphore(std::size_t slots);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for a free slot and takes it.
    boost::asio::awaitable<void> acquire();
    // Gives a slot back, waking the longest waiter.
    void release();

    std::size_t available() const { return available_; }
    std::size_t waiting() const;

private:
    std::size_t available_;
    struct Waiter;
    std::deque<Waiter*> waiters_;
};

// The run's TLS client: one SSL_CTX, configured once, shared by every probe of the run.
class Client {
public:
    explicit Client(Settings settings = {});
    const Settings& settings() const { return settings_; }
    boost::asio::ssl::context& tls() { return tls_; }

private:
    Settings settings_;
    boost::asio::ssl::context tls_;
};

// One probe: waits for a slot of the semaphore, asks ip for its device information record and
// reports to sink (a row or "bad resp json", then always progress_step, unless the run's loop is
// stopped first). Holds the slot until progress_step has returned. Runs on the run's io_context
// thread; every failure is caught inside.
boost::asio::awaitable<void> async_scan(std::string ip, Semaphore& semaphore, Client& client,
                                        Sink& sink);

}  // namespace probe
