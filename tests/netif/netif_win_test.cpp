// Windows: the adapters of GetAdaptersAddresses become the interfaces the rule takes, on a list
// made up here (the machine's own adapters are never looked at).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <gtest/gtest.h>
#include <iphlpapi.h>

#include <vector>

#include "netif/netif.h"

namespace {

// One made-up adapter: its addresses are in host order and are converted when the list is built.
struct Adapter {
    const wchar_t* name;
    IF_OPER_STATUS status;
    IFTYPE type;
    std::vector<std::pair<std::uint32_t, int>> ipv4;  // address (host order), prefix
    bool ipv6 = false;                                // one IPv6 address first
};

// The adapters as GetAdaptersAddresses links them; the storage lives as long as the list.
class AdapterList {
  public:
    // All unicast entries are counted first so the vectors never reallocate while pointers into
    // them are kept. Entry u owns slot u of unicast_, v4_ and v6_, and one of its two address
    // slots goes unused; resize value-initializes, so the last Next of each chain stays null.
    explicit AdapterList(const std::vector<Adapter>& adapters) {
        adapters_.resize(adapters.size());
        std::size_t count = 0;
        for (const Adapter& a : adapters) count += a.ipv4.size() + (a.ipv6 ? 1 : 0);
        unicast_.resize(count);
        v4_.resize(count);
        v6_.resize(count);
        std::size_t u = 0;
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            IP_ADAPTER_ADDRESSES& out = adapters_[i];
            // FriendlyName is a non-const pointer in IP_ADAPTER_ADDRESSES, hence the cast.
            out.FriendlyName = const_cast<wchar_t*>(adapters[i].name);
            out.OperStatus = adapters[i].status;
            out.IfType = adapters[i].type;
            if (i + 1 < adapters.size()) out.Next = &adapters_[i + 1];
            // link points at the field the next entry goes into: first FirstUnicastAddress, then
            // the Next of the entry just added.
            IP_ADAPTER_UNICAST_ADDRESS** link = &out.FirstUnicastAddress;
            if (adapters[i].ipv6) {
                v6_[u].sin6_family = AF_INET6;
                unicast_[u].Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(&v6_[u]);
                // Only the family is set, so this IPv6 address is all zeros.
                unicast_[u].OnLinkPrefixLength = 64;
                *link = &unicast_[u];
                link = &unicast_[u++].Next;
            }
            for (const auto& [address, prefix] : adapters[i].ipv4) {
                v4_[u].sin_family = AF_INET;
                // sin_addr holds network byte order.
                v4_[u].sin_addr.s_addr = htonl(address);
                unicast_[u].Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(&v4_[u]);
                unicast_[u].OnLinkPrefixLength = static_cast<UINT8>(prefix);
                *link = &unicast_[u];
                link = &unicast_[u++].Next;
            }
        }
    }
    // nullptr for no adapters, as an empty chain has no head.
    const IP_ADAPTER_ADDRESSES* first() const {
        return adapters_.empty() ? nullptr : &adapters_[0];
    }

  private:
    // The chain points into these vectors, so a copied AdapterList would still point into the
    // original's storage.
    std::vector<IP_ADAPTER_ADDRESSES> adapters_;
    std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
    std::vector<sockaddr_in> v4_;
    std::vector<sockaddr_in6> v6_;
};

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// interfaces_of gives one interface per IPv4 address, 1 + 1 + 1 + 2 = 5, with the wide name
// converted to UTF-8; networks then leaves out the loopback and the down adapter and keeps three,
// two of them from one adapter.
TEST(netif_win, adapters_become_the_networks_offered) {
    const AdapterList list({
        {L"Ethernet", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, {{ip(192, 168, 1, 7), 24}}, true},
        {L"Loopback Pseudo-Interface 1",
         IfOperStatusUp,
         IF_TYPE_SOFTWARE_LOOPBACK,
         {{ip(127, 0, 0, 1), 8}}},
        {L"WLAN", IfOperStatusDown, IF_TYPE_IEEE80211, {{ip(10, 1, 2, 3), 24}}},
        {L"vEthernet (B\u00fcro \u2014 2)",
         IfOperStatusUp,
         IF_TYPE_ETHERNET_CSMACD,
         {{ip(172, 16, 5, 9), 20}, {ip(10, 0, 0, 77), 26}}},
    });
    const std::vector<netif::Interface> interfaces = netif::interfaces_of(list.first());
    ASSERT_EQ(interfaces.size(), 5u);  // the IPv6 address is no interface of the rule's
    EXPECT_EQ(interfaces[0].name, "Ethernet");
    EXPECT_EQ(interfaces[0].address, ip(192, 168, 1, 7));
    EXPECT_EQ(interfaces[0].prefix, 24);
    EXPECT_TRUE(interfaces[0].up);
    EXPECT_FALSE(interfaces[0].loopback);
    EXPECT_TRUE(interfaces[1].loopback);
    EXPECT_FALSE(interfaces[2].up);

    const std::vector<netif::Network> expected = {
        {"Ethernet", "192.168.1.1-254"},
        {"vEthernet (B\xC3\xBCro \xE2\x80\x94 2)", "172.16.0-15.0-255"},
        {"vEthernet (B\xC3\xBCro \xE2\x80\x94 2)", "10.0.0.65-126"},
    };
    EXPECT_EQ(netif::networks(interfaces), expected);
}

// A null chain, as first() gives for no adapters, yields no interfaces.
TEST(netif_win, no_adapters_no_interfaces) { EXPECT_TRUE(netif::interfaces_of(nullptr).empty()); }

}  // namespace
