#pragma once

// What a probe needs to be told and what it finds: standard C++ only, at the bottom of the
// arrows, seen by the probe, the run, the texts, the window and the command line alike. The types
// keep the probe's namespace: they are the probe's vocabulary, wherever their header sits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace probe {

// One device row: the four texts of a table row, in column order.
struct DeviceRow {
    std::string ip;
    std::string product;
    std::string version;
    std::string mac;  // "None" when the record has no mac member, as the window shows it
    // Whether the record had a mac member, as the record said, whatever its text: JSON Lines
    // writes null for a row without one, and the MAC itself for a device whose MAC reads "None".
    // updateIPlist sets it; a row made of four texts alone has a MAC.
    bool has_mac = true;

    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

// The probe's fixed constants. The window always uses these defaults; tests, benchmarks and the
// command line may pass others.
struct Settings {
    std::uint16_t port = 443;
    std::chrono::milliseconds timeout{5000};  // the whole exchange, connect to last body byte
    std::size_t max_in_flight = 500;          // probe slots of one run
    std::size_t header_limit = 64 * 1024;
    std::size_t body_limit = 1024 * 1024;
    // The bytes of replies that a run's probes may hold at once (headers, bodies and what is
    // read but not yet parsed): 500 probes at both caps would hold over 500 MiB. 64 MiB lets 60
    // bodies at the cap be read at a time, and thousands of ordinary replies of a few hundred
    // bytes; a probe beyond it waits for room while its deadline lasts.
    std::size_t run_memory_limit = 64 * 1024 * 1024;
    // Every probe reports how it ended (Sink::on_outcome), with its timings and TLS facts. Off
    // for the window's scan, which then pays nothing for it.
    bool explain = false;
};

}  // namespace probe
