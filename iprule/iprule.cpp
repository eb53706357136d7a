#include "iprule/iprule.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace iprule {
namespace {

// Splits at every separator, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = s.find(sep);
        pieces.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        s.remove_prefix(at + 1);
    }
}

// Splits at ".", into at most four pieces; returns how many there are (5 meaning "more than 4").
int split4(std::string_view s, std::array<std::string_view, 4>& pieces) {
    for (int n = 0;; ++n) {
        const auto at = s.find('.');
        if (n == 4) return 5;
        pieces[n] = s.substr(0, at);
        if (at == std::string_view::npos) return n + 1;
        s.remove_prefix(at + 1);
    }
}

// Positions 3 and 4 whose text is not a single number: every item a number up to 255 or a range.
bool is_valid_list(std::string_view position) {
    for (auto item : split(position, ',')) {
        item = trim(item);
        if (is_number(item)) {
            if (number_value(item) > 255) return false;
        } else if (get_range(item).first < 0) {
            return false;
        }
    }
    return true;
}

void append_decimal(std::string& out, int v) {
    char digits[3];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
}

// A position that lists more than 256 values necessarily names some of them twice; repeats beyond
// the first only add copies of texts already formed. Folding them there keeps the expansion list
// within 256 x 256 texts however long the expression is, and leaves its distinct texts unchanged.
void fold_long_list(std::vector<std::string>& values) {
    if (values.size() <= 256) return;
    std::array<bool, 256> seen{};
    std::erase_if(values, [&](const std::string& v) {
        const int octet = number_value(v);  // every value is a number up to 255 here
        if (seen[octet]) return true;
        seen[octet] = true;
        return false;
    });
}

// The values of the last position text expanded. Under a list in position 3, every text formed
// carries the same position 4, so its values are worked out once instead of once per value.
struct ValuesCache {
    std::string position;
    std::vector<std::string> values;
    std::vector<int> octets;
    bool valid = false;

    void fill(std::string_view text) {
        if (valid && position == text) return;
        position.assign(text);
        values = get_last2_range(text);
        fold_long_list(values);
        octets.clear();
        for (const auto& v : values) octets.push_back(number_value(v));
        valid = true;
    }
};

// Passes the value of every address that text stands for to out, in order.
template <typename Out>
void expand(std::string_view text, Out& out, ValuesCache& cache) {
    if (const auto address = address_value(text)) {
        out(*address);
        return;
    }
    std::array<std::string_view, 4> pieces;
    if (split4(trim(text), pieces) != 4) return;
    const int at = !is_number(trim(pieces[2])) ? 2 : !is_number(trim(pieces[3])) ? 3 : -1;
    if (at < 0) return;  // two numbers that do not form an address, e.g. 192.168.1.300

    // When the other list position holds a number, every text formed here is either one address
    // or nothing, so the addresses are formed directly instead of one level further down.
    const int other = at == 2 ? 3 : 2;
    if (is_number(trim(pieces[other]))) {
        std::uint32_t base = 0;
        for (int i = 0; i < 4; ++i) {
            const std::string_view number = trim(pieces[i]);
            if (i != at && !is_octet(number)) return;
            base = base << 8 | (i == at ? 0 : static_cast<std::uint32_t>(number_value(number)));
        }
        cache.fill(pieces[at]);
        const int shift = 8 * (3 - at);
        for (const int v : cache.octets) out(base | static_cast<std::uint32_t>(v) << shift);
        return;
    }
    auto values = get_last2_range(pieces[at]);
    fold_long_list(values);
    std::string next;
    for (const auto& v : values) {
        next.clear();
        for (int i = 0; i < 4; ++i) {
            if (i > 0) next.push_back('.');
            next.append(i == at ? std::string_view(v) : pieces[i]);
        }
        expand(next, out, cache);
    }
}

// A set of 32-bit addresses: open addressing, linear probing, sized once for at most `expected`
// values.
class AddressSet {
  public:
    explicit AddressSet(std::size_t expected) {
        std::size_t size = 16;
        while (size < 2 * expected) size *= 2;
        slots_.assign(size, empty);
        mask_ = size - 1;
    }
    // True when value was not in the set yet.
    bool insert(std::uint32_t value) {
        const std::uint64_t key = std::uint64_t{value} + 1;  // 0 marks an empty slot
        for (std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> 20 & mask_;; i = (i + 1) & mask_) {
            if (slots_[i] == key) return false;
            if (slots_[i] == empty) {
                slots_[i] = key;
                return true;
            }
        }
    }

  private:
    static constexpr std::uint64_t empty = 0;
    std::vector<std::uint64_t> slots_;
    std::size_t mask_;
};

// The distinct texts of a sequence, in order of first appearance. Canonical address texts are
// told apart by their 32-bit value, which is much cheaper to hash than the text; anything else
// falls back to the text itself. Positions 1 and 2 of an expression are single numbers, so the
// addresses of one expansion share one /16: a bit per address of the first one's /16 (8 KB,
// always in cache) tells them apart, and the hash set is made only for an address outside it.
class DistinctList {
  public:
    // expected: at most how many texts it is given.
    explicit DistinctList(std::size_t expected) : expected_(expected) { unique_.reserve(expected); }

    void operator()(std::string_view text) {
        const auto value = canonical_value(text);
        const bool fresh = value ? fresh_value(*value) : seen_texts_.emplace(text).second;
        if (fresh) unique_.emplace_back(text);
    }
    void operator()(std::uint32_t value) {
        if (!fresh_value(value)) return;
        char buffer[16];
        unique_.emplace_back(address_text(value, buffer));
    }

    std::vector<std::string> take() { return std::move(unique_); }

  private:
    bool fresh_value(std::uint32_t value) {
        if (block_.value_or(value >> 16) != value >> 16) {
            if (!seen_addresses_) seen_addresses_.emplace(expected_);
            return seen_addresses_->insert(value);
        }
        block_ = value >> 16;
        std::uint64_t& word = block_seen_[(value & 0xFFFF) / 64];
        const std::uint64_t bit = std::uint64_t{1} << (value % 64);
        const bool fresh = (word & bit) == 0;
        word |= bit;
        return fresh;
    }

    std::size_t expected_;
    std::vector<std::string> unique_;
    std::vector<std::uint64_t> block_seen_ = std::vector<std::uint64_t>(65536 / 64);
    std::optional<std::uint32_t> block_;
    std::optional<AddressSet> seen_addresses_;
    std::unordered_set<std::string> seen_texts_;
};

}  // namespace

bool ip_check(std::string_view expression) {
    const auto positions = split(trim(expression), '.');
    if (positions.size() != 4) return false;
    if (!is_octet(trim(positions[0])) || !is_octet(trim(positions[1]))) return false;
    for (int i = 2; i < 4; ++i) {
        const auto position = trim(positions[i]);
        // A single number is accepted without a bound: 192.168.1.300 is valid and names nothing.
        if (!is_number(position) && !is_valid_list(position)) return false;
    }
    return true;
}

std::pair<int, int> get_range(std::string_view item) {
    constexpr std::pair<int, int> invalid{-1, -1};
    const auto dash = item.rfind('-');
    if (dash == std::string_view::npos) return invalid;
    const auto left = trim(item.substr(0, dash));
    const auto right = trim(item.substr(dash + 1));
    if (!is_number(left) || !is_number(right)) return invalid;
    const int a = number_value(left);
    const int b = number_value(right);
    const int low = std::min(a, b);
    const int high = std::max(a, b);
    if (high > 255) return invalid;
    return {low, high};
}

std::vector<std::string> get_last2_range(std::string_view position) {
    std::vector<std::string> values;
    for (auto item : split(trim(position), ',')) {
        item = trim(item);
        if (!is_number(item)) {
            const auto [low, high] = get_range(item);
            for (int v = low; low >= 0 && v <= high; ++v) {
                std::string text;
                append_decimal(text, v);
                values.push_back(std::move(text));
            }
        } else if (const int v = number_value(item); v >= 1 && v <= 255) {
            values.emplace_back(item);
        }
    }
    return values;
}

bool is_ip(std::string_view text) { return address_value(text).has_value(); }

void get_ip_list(std::string_view expression, std::vector<std::string>& ip_list) {
    ValuesCache cache;
    auto append = [&ip_list](std::uint32_t value) {
        char buffer[16];
        ip_list.emplace_back(address_text(value, buffer));
    };
    expand(expression, append, cache);
}

std::vector<std::string> distinct(const std::vector<std::string>& ip_list) {
    DistinctList unique(ip_list.size());
    for (const auto& text : ip_list) unique(text);
    return unique.take();
}

std::vector<std::string> scan_list(std::string_view expression) {
    // An expansion forms at most 256 x 256 texts (long lists are folded); reserving for all of
    // them costs only address space, and no text is ever moved.
    DistinctList unique(65536);
    ValuesCache cache;
    expand(expression, unique, cache);
    return unique.take();
}

}  // namespace iprule
