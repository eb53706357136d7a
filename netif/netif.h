#pragma once

// This computer's IPv4 networks as IP-rule expressions that the user may scan. The query of the
// real interfaces is kept apart from the pure rule, so that the rule is tested with made-up
// interfaces and no test ever depends on (or probes) the machine's own networks.

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
struct _IP_ADAPTER_ADDRESSES_LH;  // <iphlpapi.h>: IP_ADAPTER_ADDRESSES
#endif

namespace netif {

// One IPv4 address of an interface.
struct Interface {
    std::string name;         // "wlan0"
    std::uint32_t address{};  // host order: 192.168.1.7 is 0xC0A80107
    int prefix = 32;          // 0-32
    bool up = true;           // IFF_UP and IFF_RUNNING
    bool loopback = false;    // IFF_LOOPBACK
};

// A network to offer: the interface's name and the expression that covers it.
struct Network {
    std::string name;
    std::string expression;

    friend bool operator==(const Network&, const Network&) = default;
};

// The networks of the interfaces that are up, in the order given, each expression once per
// interface. Loopback interfaces and addresses are left out; link-local ones (169.254/16) only
// count when nothing else is there. A prefix of /16 or longer gives the interface's own subnet
// (/24: "192.168.1.1-254", /23: "192.168.0-1.0-255"; network and broadcast addresses are left
// out where position 4 alone spans the subnet), a shorter one the /16 around the address
// ("10.20.0-255.0-255"). Pure; any thread.
std::vector<Network> networks(const std::vector<Interface>& interfaces);

// The IPv4 addresses of this computer's interfaces (getifaddrs; on Windows the adapters of
// GetAdaptersAddresses); empty when they cannot be read. Any thread.
std::vector<Interface> interfaces();

#ifdef _WIN32
// Windows: the IPv4 addresses of an adapter list as GetAdaptersAddresses fills it, named by
// the adapters' friendly names; up is IfOperStatusUp, loopback the software loopback adapter.
// interfaces() reads the system's list through it; tests give it lists of their own.
std::vector<Interface> interfaces_of(const _IP_ADAPTER_ADDRESSES_LH* adapters);
#endif

// networks(interfaces()).
std::vector<Network> local_networks();

}  // namespace netif
