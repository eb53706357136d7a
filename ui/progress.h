#pragma once

// The progress figures of the status bar: pure functions, callable from any thread.

#include <cstddef>
#include <string>

namespace ui {

// now / all * 100 in double (the division first): the bar's unrounded right edge in pixels on
// its 100-pixel canvas. all must be at least 1.
double progress_percent(std::size_t now, std::size_t all);

// The percentage text of now of all: the percentage rounded to two decimals (ties to even, judged
// on the exact double), in the shortest form that reads back to the same number, with at least
// one digit after the point, then "%": "50.0%", "33.33%", "12.5%", "3.12%". While probes are
// still outstanding (now < all) it never reads "100.0%": a value that would round up to it
// shows "99.99%".
std::string percent_text(std::size_t now, std::size_t all);

// The whole status text for now of all with rows devices in the table: "Ready" before the first
// probe has finished, scan::finished_status ("Finished. Scanned <rows> devices.") once every
// probe has (now == all), the percentage text in between.
std::string schedule_text(std::size_t now, std::size_t all, std::size_t rows);

}  // namespace ui
