#pragma once

// A scan of a list of addresses on a worker thread of its own, at most max_in_flight probes at a
// time. Plain C++: the io_context and the thread live behind a pimpl.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "probe/device.h"

namespace scan {

// What a running scan reports, in the order the probes produce it. Called on the worker thread.
class Events {
public:
    virtual ~Events() = default;
    virtual void on_row(probe::DeviceRow row) = 0;
    virtual void on_bad_resp_json() = 0;
    // One more probe has finished: finished of total.
    virtual void on_progress(std::size_t finished, std::size_t total) = 0;
    // Every probe has finished; seconds since the worker started.
    virtual void on_complete(double seconds) = 0;
};

// One run's worker thread: its own io_context, its own semaphore, one probe per address in the
// order given. Starts on construction.
class Worker {
public:
    Worker(std::vector<std::string> scan_list, probe::Settings settings,
           std::shared_ptr<Events> events);
    ~Worker();  // stops and joins
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Any thread: asks the worker to end at once. Outstanding probes are abandoned: once the
    // handler under way, if any, has returned, no further event is reported.
    void stop();
    // Any thread but the worker's own: waits for the worker thread to end.
    void join();
    // True once the worker thread has left its loop (finished or stopped).
    bool done() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace scan
