#pragma once

// A scan of a list of addresses on a worker thread of its own, at most max_in_flight probes at a
// time. Plain C++: the io_context and the thread live behind a pimpl.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/sink.h"

namespace scan {

// What a running scan reports, in the order the probes produce it: what its probes report
// (rows, "bad resp json", progress: see probe::Sink), then the run's own end. Called on the
// worker thread.
class Events : public probe::Sink {
  public:
    // The probe of the scan list's address at index ran to its end, found or not: the address
    // was really asked (a reply left unread for want of memory was not). Before that probe's
    // on_progress. A stopped run's probes cut short report nothing.
    virtual void on_asked(std::size_t /*index*/) {}
    // Every probe has finished; seconds since the worker started.
    virtual void on_complete(double seconds) = 0;
    // The run cannot go on (no memory, no descriptor, a failure of its own): it has stopped,
    // and on_complete will not come. reason is one line for a person ("out of memory", ...).
    // Reported at most once, and nothing after it.
    virtual void on_failed(std::string reason) = 0;
};

// What the open-file limit allows a run.
struct DescriptorBudget {
    std::size_t limit = 0;      // the soft limit, after raising it
    std::size_t in_flight = 0;  // the probes in flight that fit under it
};

// At the start of a program that scans, before any worker (a RunState does it itself when it is
// made; the command line, which makes its workers itself, calls it): raises the soft limit on open
// files to the hard one, and lowers settings.max_in_flight to what the limit allows while keeping a
// reserve for the program itself: a quarter of the limit, at most 128 descriptors (a window's
// display connection, fonts, icons and OpenSSL's files need a few dozen), and at least the 10
// the command line holds itself (so that 16 descriptors leave 6 probes in flight). A probe that
// finds no descriptor even so waits for one (see probe::Connections).
DescriptorBudget fit_descriptor_limit(probe::Settings& settings);

// Once at the start of a program that scans, before OpenSSL is first used (a RunState does it
// itself when it is made; the command line calls it first thing): a run that runs out of memory
// then ends with "out of memory" (Events::on_failed) instead of ending the program. It installs
// the process's new-handler and OpenSSL's allocation functions, and holds a reserve of a few MiB
// of address space (never touched) that an allocation which fails is given, block by block, so
// that the run can report the shortage and be torn down; each Worker holds it whole again when
// it starts. Allocations made with malloc elsewhere (neither operator new nor OpenSSL's) are not
// seen.
void guard_memory();

// One run's worker thread: its own io_context, its own semaphore, one probe per address in the
// order given (never empty: a caller finishes an empty run itself). Starts on construction;
// throws std::runtime_error with the reason when even its loop cannot be made.
//
// Nothing that the run meets leaves the worker thread as an exception: it ends the run
// (Events::on_failed). Its callers catch what stop() and join() throw; the destructor throws
// nothing and never ends the program.
class Worker {
  public:
    Worker(std::vector<std::string> scan_list, probe::Settings settings,
           std::shared_ptr<Events> events);
    ~Worker();  // stops and joins; see join() for a thread that cannot be joined
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Any thread: asks the worker to end at once. Outstanding probes are abandoned: once the
    // handler under way, if any, has returned, no further event is reported. Throws what the
    // loop's stop throws (on Windows, boost::system::system_error when the loop's completion
    // port cannot be posted to); the gate is closed by then, so no further event is reported
    // either way, and the loop has noted the stop.
    void stop();
    // Any thread but the worker's own: waits for the worker thread to end. Throws
    // std::system_error when the system cannot join it. ~Worker then leaves the thread running
    // with what it uses (nothing of the caller's but the events), rather than end the program.
    void join();
    // True once the worker thread has left its loop (finished or stopped).
    bool done() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Tests only: from now on the first Worker::stop() of a run still under way, once it has asked
// the loop to stop, calls fault, which may throw as a loop's stop can (an empty function: none).
// Process-wide; set it while no worker is being stopped.
void set_stop_fault(std::function<void()> fault);

}  // namespace scan
