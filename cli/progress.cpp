#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cli {

namespace {

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

}  // namespace

std::string duration_text(double seconds) {
    if (!(seconds >= 0)) seconds = 0;
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1fs", std::floor(seconds * 10) / 10);
    } else if (seconds < 3600) {
        const auto s = static_cast<long>(seconds);
        std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
    } else {
        const auto m = static_cast<long>(seconds / 60);
        std::snprintf(text, sizeof text, "%ldh%02ldm", m / 60, m % 60);
    }
    return text;
}

std::string progress_line(const Progress& p, std::size_t width) {
    const std::size_t finished = std::min(p.finished, p.total);
    std::string eta = "ETA --";
    const std::size_t remaining = p.total - finished;
    const bool deadlines_known = p.timeout > 0 && p.max_in_flight > 0;
    const auto at_rate = [&](std::size_t n) {
        return p.elapsed / static_cast<double>(finished) * static_cast<double>(n);
    };
    if (finished == p.total && p.total > 0) {
        eta = "ETA 0.0s";
    } else if (deadlines_known && p.total > 0 && remaining <= p.max_in_flight) {
        // Every probe left is under way; the latest to start ends by its deadline at the latest.
        eta = "ETA " + duration_text(std::max(0.0, p.last_start + p.timeout - p.elapsed));
    } else if (finished > 0) {
        double rest = at_rate(remaining);
        if (deadlines_known)
            rest = std::max(rest, at_rate(remaining - p.max_in_flight) + p.timeout);
        eta = "ETA " + duration_text(rest);
    }
    const std::string total = std::to_string(p.total);
    std::string done = std::to_string(finished);
    done.insert(0, total.size() - std::min(total.size(), done.size()), ' ');
    const std::string tail = done + '/' + total + "  " + counted(p.devices, "device", "devices") +
                             "  " + duration_text(p.elapsed) + "  " + eta;

    // The bar takes what the counters leave, between 10 and 40 cells; none on a narrow terminal.
    constexpr std::size_t min_bar = 10;
    constexpr std::size_t max_bar = 40;
    if (width < tail.size() + min_bar + 4) return tail;
    const std::size_t cells = std::min(max_bar, width - tail.size() - 4);
    const std::size_t filled = p.total == 0 ? cells : cells * finished / p.total;
    return '[' + std::string(filled, '#') + std::string(cells - filled, '.') + "]  " + tail;
}

std::string summary_line(const Progress& p, bool interrupted) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", p.elapsed);
    const std::string found =
        "found " + counted(p.devices, "device", "devices") + " in " + seconds + " s.";
    if (interrupted) {
        return "Stopped after " + std::to_string(p.finished) + " of " +
               counted(p.total, "address", "addresses") + ", " + found;
    }
    std::string line = "Scanned " + counted(p.total, "address", "addresses") + ", " + found;
    if (p.unread > 0) {
        line += " " + counted(p.unread, "reply was", "replies were") +
                " not read in time: the scan's memory for replies was full.";
    }
    return line;
}

}  // namespace cli
