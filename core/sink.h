#pragma once

// How a probe reports what it finds: plain C++, so that a run's public header (scan/engine.h)
// can name it without Boost or Asio.

#include <cstddef>

#include "core/device.h"
#include "core/outcome.h"

namespace probe {

// What a probe reports: the one report road from a probe to its run (a run's events,
// scan::Events, are these plus the run's own end). Called on the thread of the run that the
// probe belongs to.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void on_row(DeviceRow row) = 0;
    // The record had one of the shapes that earn the "bad resp json" diagnostic line.
    virtual void on_bad_resp_json() = 0;
    // One more probe of the run has finished, found or not: finished of total.
    virtual void on_progress(std::size_t finished, std::size_t total) = 0;
    // A device's reply was not read because the run's memory ceiling (Settings::run_memory_limit)
    // stayed full until the probe's deadline: an address the run could not really ask. Reported
    // before that probe's on_progress. The window's scan ignores it.
    virtual void on_memory_shortfall() {}
    // How the probe of one address ended, found or not: only in a run whose settings explain,
    // once per address, after its row (if any) and before its on_progress.
    virtual void on_outcome(const Outcome& /*outcome*/) {}
};

}  // namespace probe
