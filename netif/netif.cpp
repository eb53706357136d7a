#include "netif/netif.h"

#include <algorithm>

namespace netif {

namespace {

bool is_loopback(std::uint32_t address) { return (address >> 24) == 127; }
bool is_link_local(std::uint32_t address) { return (address >> 16) == 0xA9FE; }

std::string octet_range(std::uint32_t first, std::uint32_t last) {
    if (first == last) return std::to_string(first);
    return std::to_string(first) + '-' + std::to_string(last);
}

std::string expression(std::uint32_t address, int prefix) {
    const auto part = [](std::uint32_t value, int octet) {
        return std::to_string((value >> (24 - 8 * octet)) & 0xFF);
    };
    if (prefix < 16) prefix = 16;  // the /16 around the address
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    const std::uint32_t network = address & mask;
    const std::uint32_t broadcast = network | ~mask;
    std::string out = part(network, 0) + '.' + part(network, 1) + '.';
    if (prefix >= 24) {
        std::uint32_t first = network & 0xFF;
        std::uint32_t last = broadcast & 0xFF;
        if (prefix <= 30) ++first, --last;  // network and broadcast are no hosts
        return out + part(network, 2) + '.' + octet_range(first, last);
    }
    return out + octet_range((network >> 8) & 0xFF, (broadcast >> 8) & 0xFF) + ".0-255";
}

}  // namespace

std::vector<Network> networks(const std::vector<Interface>& interfaces) {
    std::vector<Network> found;
    std::vector<Network> link_local;
    for (const Interface& i : interfaces) {
        if (!i.up || i.loopback || is_loopback(i.address)) continue;
        if (i.prefix < 0 || i.prefix > 32) continue;
        auto& list = is_link_local(i.address) ? link_local : found;
        Network network{i.name, expression(i.address, i.prefix)};
        if (std::find(list.begin(), list.end(), network) == list.end())
            list.push_back(std::move(network));
    }
    return found.empty() ? link_local : found;
}

std::vector<Network> local_networks() { return networks(interfaces()); }

}  // namespace netif
