/*
 * Tests netif::networks, which turns interface entries into named scan expressions that ip_check
 * accepts. As the /24, /26 and /30 cases show, the network and broadcast addresses are left out;
 * /23 and /20 cover their whole span, /31 keeps both addresses, /32 keeps the one address, and /16
 * or shorter is cut to the /16 around the address. Down interfaces, loopback, a network already
 * given, and link-local ones when another network exists are left out.
 */
#include "netif/netif.h"

#include <gtest/gtest.h>

#include "iprule/iprule.h"

namespace {

using netif::Interface;
using netif::Network;

// Packs four octets in host order, e.g. ip(10, 0, 0, 6) is 0x0A000006.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(netif, subnets_become_expressions) {
    const struct {
        Interface in;
        const char* expression;
    } cases[] = {
        {{"wlan0", ip(192, 168, 1, 7), 24}, "192.168.1.1-254"},
        {{"eth0", ip(192, 168, 1, 7), 23}, "192.168.0-1.0-255"},
        {{"eth0", ip(172, 16, 5, 9), 20}, "172.16.0-15.0-255"},
        {{"eth0", ip(10, 20, 30, 40), 16}, "10.20.0-255.0-255"},
        {{"eth0", ip(10, 20, 30, 40), 8}, "10.20.0-255.0-255"},  // the /16 around it
        {{"eth0", ip(10, 20, 30, 40), 0}, "10.20.0-255.0-255"},
        {{"eth0", ip(10, 0, 0, 77), 26}, "10.0.0.65-126"},
        {{"eth0", ip(10, 0, 0, 6), 30}, "10.0.0.5-6"},
        {{"eth0", ip(10, 0, 0, 6), 31}, "10.0.0.6-7"},
        {{"eth0", ip(10, 0, 0, 6), 32}, "10.0.0.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto found = netif::networks({c.in});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], (Network{c.in.name, c.expression}));
        EXPECT_TRUE(iprule::ip_check(found[0].expression));
    }
}

TEST(netif, leaves_out_what_cannot_be_scanned) {
    const std::vector<Interface> interfaces = {
        {"lo", ip(127, 0, 0, 1), 8, true, true},
        {"docker0", ip(172, 17, 0, 1), 16, false},  // down
        {"eth0", ip(169, 254, 3, 4), 16},           // link-local
        {"wlan0", ip(192, 168, 1, 7), 24},
        {"wlan0", ip(192, 168, 1, 8), 24},  // the same network again
        {"tun0", ip(10, 8, 0, 2), 24},
    };
    // Results follow interface order, one per distinct network.
    EXPECT_EQ(netif::networks(interfaces),
              (std::vector<Network>{{"wlan0", "192.168.1.1-254"}, {"tun0", "10.8.0.1-254"}}));
    // Link-local counts when nothing else is there; loopback never does.
    EXPECT_EQ(netif::networks({interfaces[0], interfaces[2]}),
              (std::vector<Network>{{"eth0", "169.254.0-255.0-255"}}));
    EXPECT_TRUE(netif::networks({interfaces[0], interfaces[1]}).empty());
    EXPECT_TRUE(netif::networks({}).empty());
}

}  // namespace
