#include <sys/resource.h>

#include <algorithm>

#include "scan/engine.h"

namespace scan {

namespace {

// What the command line holds open itself while it scans: standard input, output and error;
// its signalfd and eventfd; the loop's epoll, eventfd and timerfd; the connector's epoll set
// (9, counted in /proc/PID/fd), and one for OpenSSL's configuration file or an output file.
constexpr std::size_t own_descriptors = 10;

}  // namespace

// What the open-file limit allows: see engine.h.
DescriptorBudget fit_descriptor_limit(probe::Settings& settings) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return {0, settings.max_in_flight};
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A hard limit of "unlimited" cannot be the soft one on Linux; take what is allowed.
        if (raised.rlim_cur == RLIM_INFINITY) raised.rlim_cur = rlim_t{1} << 20;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const std::size_t files = limit.rlim_cur == RLIM_INFINITY
                                  ? std::size_t{1} << 20
                                  : static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve = std::clamp<std::size_t>(files / 4, own_descriptors, 128);
    const std::size_t fitting = files > reserve ? files - reserve : 1;
    settings.max_in_flight = std::max<std::size_t>(1, std::min(settings.max_in_flight, fitting));
    return {files, settings.max_in_flight};
}

}  // namespace scan
