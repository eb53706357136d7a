#pragma once

// What the command line tells a person about a run on standard error: the progress bar and the
// summary line. Pure functions; any thread.

#include <cstddef>
#include <string>

namespace cli {

struct Progress {
    std::size_t finished = 0;  // addresses probed so far
    std::size_t total = 0;     // addresses of the run
    std::size_t devices = 0;   // devices found so far
    double elapsed = 0;        // seconds since the run started
    // What the ETA needs to count probes that wait for their deadline; 0 where unknown.
    double timeout = 0;             // seconds a probe may take at most
    std::size_t max_in_flight = 0;  // probes under way at once
    double last_start = 0;          // when the latest probe started, seconds into the run
    // Addresses whose reply was not read in time because the run's memory ceiling was full.
    std::size_t unread = 0;
};

// Seconds as a person reads them: "4.2s", "1m05s", "2h03m".
std::string duration_text(double seconds);

// The bar line for a terminal of the given width (no line break, no terminal controls), such as
// "[#######.............]  812/1560  3 devices  2.1s  ETA 1.9s". The ETA assumes the rest of
// the addresses go as fast as the finished ones did, and that a probe under way may wait for
// its deadline: once every probe left has started, it is the time until the latest one's
// deadline; before that, at least the time until the last ones start plus one timeout.
std::string progress_line(const Progress& progress, std::size_t width);

// The line that ends a run: "Scanned 1560 addresses, found 3 devices in 5.02 s." or, when the
// run was interrupted, "Stopped after 812 of 1560 addresses, found 3 devices in 2.10 s."
std::string summary_line(const Progress& progress, bool interrupted);

}  // namespace cli
