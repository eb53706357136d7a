#include "scan/scan.h"

// Placeholder until the run lands: the toggle only flips the caption.

namespace scan {

struct RunState::Internals {};
class Worker {};

RunState::RunState() : internals(std::make_unique<Internals>()) {}
RunState::~RunState() = default;

void deviceScan(RunState&, Window& window) {
    window.set_scan_btn_text(window.scan_btn_text() == "Scan" ? "Stop" : "Scan");
}
void drain(RunState&, Window&) {}
void stop_thread(RunState&, std::shared_ptr<Worker>) {}
void shutdown(RunState&) {}

}  // namespace scan
