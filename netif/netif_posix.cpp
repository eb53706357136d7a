// This computer's interfaces on Linux and other POSIX systems: getifaddrs and the IFF_* flags.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

#include "netif/netif.h"

namespace netif {

std::vector<Interface> interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    std::vector<Interface> out;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        int prefix = 32;
        if (a->ifa_netmask != nullptr) {
            const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
            prefix = __builtin_popcount(ntohl(mask->sin_addr.s_addr));
        }
        out.push_back(Interface{a->ifa_name != nullptr ? a->ifa_name : "",
                                ntohl(address->sin_addr.s_addr), prefix,
                                (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0,
                                (a->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return out;
}

}  // namespace netif
