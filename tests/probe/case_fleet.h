#pragma once

// Tables of probe cases served by one simulator: every case's device on an address of its own.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "devicesim/sim.h"

namespace test_support {

// The address of case i of a table whose devices live under prefix ("127.0.4."): prefix + i + 1.
inline std::string case_address(std::string_view prefix, std::size_t i) {
    return std::string(prefix) + std::to_string(i + 1);
}

// Adds one group per case to options, the case's device on its case address.
template <class Cases>
void add_case_devices(devicesim::Options& options, const Cases& cases, std::string_view prefix) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        devicesim::Group group = cases[i].device;
        group.addresses = case_address(prefix, i);
        options.groups.push_back(group);
    }
}

}  // namespace test_support
