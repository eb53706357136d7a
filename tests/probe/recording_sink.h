#pragma once

// A probe sink that keeps everything it is told.

#include <vector>

#include "probe/record.h"

namespace probe_test {

struct RecordingSink : probe::Sink {
    std::vector<probe::DeviceRow> rows;
    int bad = 0;
    int steps = 0;
    void append_row(probe::DeviceRow row) override { rows.push_back(std::move(row)); }
    void bad_resp_json() override { ++bad; }
    void progress_step() override { ++steps; }
};

}  // namespace probe_test
