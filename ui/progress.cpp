#include "ui/progress.h"

#include <array>
#include <charconv>
#include <system_error>

#include "scan/scan.h"

namespace ui {

double progress_percent(std::size_t now, std::size_t all) {
    return static_cast<double>(now) / static_cast<double>(all) * 100.0;
}

std::string percent_text(std::size_t now, std::size_t all) {
    const double p = progress_percent(now, all);
    // to_chars with a precision rounds the exact binary value, ties to even, unaffected by the
    // C locale or the floating-point rounding mode.
    std::array<char, 64> buf{};
    auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), p, std::chars_format::fixed, 2);
    if (fixed.ec != std::errc{}) return "?%";
    double rounded = 0.0;
    std::from_chars(buf.data(), fixed.ptr, rounded);
    if (now < all && rounded >= 100.0) rounded = 99.99;
    auto shortest =
        std::to_chars(buf.data(), buf.data() + buf.size(), rounded, std::chars_format::fixed);
    std::string text(buf.data(), shortest.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text + "%";
}

std::string schedule_text(std::size_t now, std::size_t all, std::size_t rows) {
    if (now == all) return scan::finished_status(rows);
    if (now == 0) return "Ready";
    return percent_text(now, all);
}

}  // namespace ui
