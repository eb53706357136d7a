#pragma once

// The targets a person types: IP-rule expressions, CIDR blocks, ranges of whole addresses and
// files of targets, turned into the one list of addresses that a run probes. Any thread.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netif/netif.h"

namespace cli {

// A run scans at most this many addresses unless --max-addresses allows more, and never more
// than max_addresses_limit (a /8): the scan list is held in memory, one text per address.
inline constexpr std::uint64_t default_max_addresses = 65536;
inline constexpr std::uint64_t max_addresses_limit = 16777216;

// The longest line of a target file; a longer one is an error, not a silent cut.
inline constexpr std::size_t max_target_line = 64 * 1024;

// The text that follows an invalid target's message: every form a target may take.
extern const char* const target_forms;

// What the targets come to.
struct Expansion {
    std::vector<std::string> addresses;  // canonical texts, each once, in order of first appearance
    std::vector<std::string> notes;      // for standard error: targets that name no address
    std::string error;                   // non-empty: a usage error; nothing may be probed
    bool invalid_target = false;         // the error is an invalid target (print target_forms)
};

// The union of the targets, in the order given, each one of:
//  - an IP-rule expression (iprule::ip_check), with the addresses and order of
//    iprule::scan_list;
//  - a CIDR block "a.b.c.d/n": every address of a /31 or /32, otherwise all but the network and
//    broadcast addresses, in ascending order (host bits of a.b.c.d are ignored);
//  - a range of whole addresses "a.b.c.d-e.f.g.h", both ends included, ascending whichever end
//    comes first;
//  - "@FILE": the targets of FILE, one a line, "#" starting a comment, blank lines skipped;
//    "@-" reads standard input. A file cannot name another file.
// More than max_addresses distinct addresses is an error that says how many there are (the
// union is counted before a text is made for any address, so a /0 costs no memory).
Expansion expand_targets(const std::vector<std::string>& targets, std::uint64_t max_addresses);

// The same for the targets of a stream, as a file named `name` holds them (for tests and @-).
Expansion expand_target_stream(std::istream& in, const std::string& name,
                               std::uint64_t max_addresses);

// The value of --max-addresses: a whole number from 1 to max_addresses_limit.
std::optional<std::uint64_t> parse_max_addresses(std::string_view text);

// Interfaces in the text form of a test's interface file: one interface address a line,
// "NAME A.B.C.D/PREFIX [down] [loopback]", "#" comments. Nothing when a line is malformed.
// This is the test seam of --local: when the environment variable ORVENNA_DISCOVER_TEST_INTERFACES
// names such a file, --local takes its interfaces in place of this computer's, so that tests
// never read (or print) the networks of the machine they run on.
std::optional<std::vector<netif::Interface>> parse_interfaces(std::string_view text);

}  // namespace cli
