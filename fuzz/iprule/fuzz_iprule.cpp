// Arbitrary text as an IP rule expression: validation and expansion never crash or hang, and an
// accepted expression only ever forms canonical addresses, at most one class B of them, and its
// scan list is the distinct texts of its expansion list.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "iprule/iprule.h"

namespace {

bool canonical(const std::string& text) {
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    char back[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &addr, back, sizeof back) != nullptr && text == back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view expression(reinterpret_cast<const char*>(data), size);
    if (!iprule::ip_check(expression)) return 0;

    std::vector<std::string> ip_list;
    iprule::get_ip_list(expression, ip_list);
    for (const auto& text : ip_list) {
        if (!canonical(text)) std::abort();
    }
    const auto unique = iprule::distinct(ip_list);
    if (unique.size() > 65536) std::abort();
    if (iprule::scan_list(expression) != unique) std::abort();
    return 0;
}
