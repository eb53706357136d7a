#pragma once

// A stand-in for the window: records what the run does to it, and lets the test thread act as
// the GUI thread by pumping drain() whenever a worker asks for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scan/scan.h"

namespace scan_test {

class FakeWindow final : public scan::Window {
  public:
    std::string caption = "Scan";
    std::string entry;
    std::string status = "Ready";
    std::vector<probe::DeviceRow> rows;
    std::vector<std::string> errors;
    std::vector<std::string> failures;  // scan failure boxes, with the caption when shown
    std::vector<std::pair<std::size_t, std::size_t>> schedule;
    std::size_t batches = 0;

    std::string scan_btn_text() const override { return caption; }
    void set_scan_btn_text(const std::string& c) override { caption = c; }
    std::string ip_range() const override { return entry; }
    std::size_t row_count() const override { return rows.size(); }
    std::string process_status() const override { return status; }
    void set_process_status(const std::string& text) override { status = text; }
    void IPlistClear() override {
        change_schedule(0, 1);
        rows.clear();
    }
    void show_error(const std::string& title, const std::string& message) override {
        errors.push_back(title + "|" + message);
    }
    void show_scan_failure(const std::string& message) override {
        failures.push_back(caption + "|" + message);
    }
    void append_rows(std::vector<probe::DeviceRow> batch) override {
        ++batches;
        for (auto& r : batch) rows.push_back(std::move(r));
    }
    void change_schedule(std::size_t now, std::size_t all) override {
        schedule.emplace_back(now, all);
        // The window's own status rules are tested with the window; here only the shape.
        status = now == all ? "Finished. Scanned " + std::to_string(rows.size()) + " devices."
                 : now == 0 ? "Ready"
                            : std::to_string(now) + "/" + std::to_string(all) + "%";
    }
    void request_drain() override {
        std::lock_guard lock(mutex_);
        wakeups_ = true;
        cv_.notify_one();
    }

    // Drains whenever asked, until done() holds or the time is up. Returns done().
    bool pump(scan::RunState& state, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, until, [&] { return wakeups_; })) return done();
            wakeups_ = false;
            lock.unlock();
            scan::drain(state, *this);
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool wakeups_ = false;
};

// Collects the diagnostic lines of a run (they may come from the worker thread).
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

}  // namespace scan_test
