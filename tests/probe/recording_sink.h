#pragma once

// A probe sink that keeps everything it is told.

#include <vector>

#include "core/sink.h"

namespace probe_test {

struct RecordingSink : probe::Sink {
    std::vector<probe::DeviceRow> rows;
    int bad = 0;
    int steps = 0;
    int unread = 0;  // replies not read for want of the run's memory
    void on_row(probe::DeviceRow row) override { rows.push_back(std::move(row)); }
    void on_bad_resp_json() override { ++bad; }
    void on_progress(std::size_t, std::size_t) override { ++steps; }
    void on_memory_shortfall() override { ++unread; }
};

}  // namespace probe_test
