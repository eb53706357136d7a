#pragma once

// How a device's row compares with what earlier scans learned about its address: the one rule
// by which the window marks a row new, changed or as before and names the devices gone, and by
// which orvenna-discover --watch reports a device found, changed or gone. Standard C++ only; any
// thread, one at a time for a Baseline.
//
// What is known of an address is what the latest probe of it that ran to its end found: a
// device's row, or no device. A probe cut short (a stopped scan's) teaches nothing, and an
// address never asked to its end is not compared at all: its device is not "new".

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/device.h"

namespace probe {

enum class RowChange : std::uint8_t {
    found,         // the address was last asked to its end and had no device
    changed,       // another product name, version or MAC than its last known row
    same,          // its last known row
    not_compared,  // the address was never asked to its end before
};

// The cells that differ between two rows of one address, one bit each.
enum RowFields : std::uint8_t {
    product_field = 1u << 0,
    version_field = 1u << 1,
    mac_field = 1u << 2,  // its text, or whether the record had one at all
};

// Whether two MAC texts name the same MAC: equal but for the case of ASCII letters
// ("AA:BB:..." is "aa:bb:..."). Any other byte must be equal.
constexpr bool same_mac(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr std::uint8_t changed_fields(const DeviceRow& before, const DeviceRow& now) {
    std::uint8_t fields = 0;
    if (before.product != now.product) fields |= product_field;
    if (before.version != now.version) fields |= version_field;
    if (!same_mac(before.mac, now.mac) || before.has_mac != now.has_mac) fields |= mac_field;
    return fields;
}

// What is known of one address before a scan.
enum class Learned : std::uint8_t {
    nothing,    // never asked to its end
    no_device,  // its last probe that ran to its end found no device
    device,     // its last probe that ran to its end found a device (its row is known)
};

// now: the row the address gives in this scan. before: its last known row, for Learned::device.
constexpr RowChange row_change(Learned learned, const DeviceRow* before, const DeviceRow& now) {
    switch (learned) {
        case Learned::nothing:
            return RowChange::not_compared;
        case Learned::no_device:
            return RowChange::found;
        case Learned::device:
            break;
    }
    if (before == nullptr) return RowChange::found;
    return changed_fields(*before, now) != 0 ? RowChange::changed : RowChange::same;
}

// Gone: this scan asked the address to its end and no device answered, where one did the last
// time the address was asked to its end.
constexpr bool is_gone(Learned learned, bool asked_to_end, bool answered) {
    return learned == Learned::device && asked_to_end && !answered;
}

// What the scans so far have learned, address by address (address texts as the scans wrote
// them).
class Baseline {
  public:
    Learned learned(const std::string& ip) const { return find(ip).first; }
    // The address's last known row; null unless learned(ip) is Learned::device.
    const DeviceRow* device(const std::string& ip) const { return find(ip).second; }
    // Both at once.
    std::pair<Learned, const DeviceRow*> find(const std::string& ip) const {
        if (const auto it = devices_.find(ip); it != devices_.end())
            return {Learned::device, &it->second};
        return {none_.contains(ip) ? Learned::no_device : Learned::nothing, nullptr};
    }
    RowChange compare(const DeviceRow& now) const {
        const auto [learned, before] = find(now.ip);
        return row_change(learned, before, now);
    }

    // A probe of row's address ran to its end and found this device.
    void learn_device(DeviceRow row) {
        none_.erase(row.ip);
        std::string ip = row.ip;
        devices_.insert_or_assign(std::move(ip), std::move(row));
    }
    // A probe of ip ran to its end and found no device.
    void learn_no_device(const std::string& ip) {
        devices_.erase(ip);
        none_.insert(ip);
    }

    // Room for this many more addresses of each kind without rehashing.
    void reserve(std::size_t devices, std::size_t none) {
        devices_.reserve(devices_.size() + devices);
        none_.reserve(none_.size() + none);
    }

    bool empty() const { return devices_.empty() && none_.empty(); }
    void clear() {
        devices_.clear();
        none_.clear();
    }

  private:
    std::unordered_map<std::string, DeviceRow> devices_;
    std::unordered_set<std::string> none_;
};

}  // namespace probe
