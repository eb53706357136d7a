#include "iprule/iprule.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace iprule {
namespace {

// Blanks are the C locale's whitespace characters.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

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

bool is_number(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a number, saturated so that any long run of digits simply reads as "too large".
int value_of(std::string_view number) {
    constexpr int saturated = 1 << 20;
    int v = 0;
    for (char c : number) {
        v = v * 10 + (c - '0');
        if (v >= saturated) return saturated;
    }
    return v;
}

bool is_octet(std::string_view s) { return is_number(s) && value_of(s) <= 255; }

// Positions 3 and 4 whose text is not a single number: every item a number up to 255 or a range.
bool is_valid_list(std::string_view position) {
    for (auto item : split(position, ',')) {
        item = trim(item);
        if (is_number(item)) {
            if (value_of(item) > 255) return false;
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
        const int octet = value_of(v);  // every value is a number up to 255 here
        if (seen[octet]) return true;
        seen[octet] = true;
        return false;
    });
}

bool is_ip_pieces(const std::array<std::string_view, 4>& pieces, int count) {
    return count == 4 &&
           std::all_of(pieces.begin(), pieces.end(), [](auto p) { return is_octet(trim(p)); });
}

// The canonical texts of the octets 0 to 255, each padded to four bytes so that it is copied
// with one move; len holds its length.
struct OctetTexts {
    struct Text {
        char chars[4];
        std::uint8_t len;
    };
    std::array<Text, 256> of{};
    constexpr OctetTexts() {
        for (int v = 0; v < 256; ++v) {
            Text& t = of[static_cast<std::size_t>(v)];
            int n = 0;
            if (v >= 100) t.chars[n++] = static_cast<char>('0' + v / 100);
            if (v >= 10) t.chars[n++] = static_cast<char>('0' + v / 10 % 10);
            t.chars[n++] = static_cast<char>('0' + v % 10);
            t.len = static_cast<std::uint8_t>(n);
        }
    }
};
constexpr OctetTexts octet_texts;

// The canonical text of four octets, each 0 to 255, in buffer.
std::string_view address_text(const int (&octets)[4], char (&buffer)[16]) {
    char* end = buffer;
    for (int i = 0; i < 4; ++i) {
        const auto& text = octet_texts.of[static_cast<std::size_t>(octets[i])];
        std::memcpy(end, text.chars, 4);  // at most 3 + 1 + 3 + 1 + 3 + 1 + 4 = 16 bytes
        end += text.len;
        if (i < 3) *end++ = '.';
    }
    return {buffer, static_cast<std::size_t>(end - buffer)};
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
        for (const auto& v : values) octets.push_back(value_of(v));
        valid = true;
    }
};

// Passes every address that text stands for to out as its four octets, in order.
template <typename Out>
void expand(std::string_view text, Out& out, ValuesCache& cache) {
    std::array<std::string_view, 4> pieces;
    if (is_ip_pieces(pieces, split4(text, pieces))) {
        int octets[4];
        for (int i = 0; i < 4; ++i) octets[i] = value_of(trim(pieces[i]));
        out(octets);
        return;
    }
    if (split4(trim(text), pieces) != 4) return;
    const int at = !is_number(trim(pieces[2])) ? 2 : !is_number(trim(pieces[3])) ? 3 : -1;
    if (at < 0) return;  // two numbers that do not form an address, e.g. 192.168.1.300

    // When the other list position holds a number, every text formed here is either one address
    // or nothing, so the addresses are formed directly instead of one level further down.
    const int other = at == 2 ? 3 : 2;
    if (is_number(trim(pieces[other]))) {
        auto leaf = pieces;
        leaf[at] = "0";
        if (!is_ip_pieces(leaf, 4)) return;
        cache.fill(pieces[at]);
        int octets[4];
        for (int i = 0; i < 4; ++i) octets[i] = i == at ? 0 : value_of(trim(pieces[i]));
        for (const int v : cache.octets) {
            octets[at] = v;
            out(octets);
        }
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

// The value of a canonical address text (no blanks, no leading zeros); false for any other text.
bool canonical_value(std::string_view text, std::uint32_t& value) {
    value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        std::uint32_t octet = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            octet = octet * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) return false;
        value = value << 8 | octet;
        if (++parts == 4) return i == text.size();
        if (i == text.size() || text[i] != '.') return false;
        ++i;
    }
    return false;
}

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
        std::uint32_t value;
        const bool fresh =
            canonical_value(text, value) ? fresh_value(value) : seen_texts_.emplace(text).second;
        if (fresh) unique_.emplace_back(text);
    }
    void operator()(const int (&octets)[4]) {
        std::uint32_t value = 0;
        for (const int octet : octets) value = value << 8 | static_cast<std::uint32_t>(octet);
        if (!fresh_value(value)) return;
        char buffer[16];
        unique_.emplace_back(address_text(octets, buffer));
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
    const int a = value_of(left);
    const int b = value_of(right);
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
        } else if (const int v = value_of(item); v >= 1 && v <= 255) {
            values.emplace_back(item);
        }
    }
    return values;
}

bool is_ip(std::string_view text) {
    std::array<std::string_view, 4> pieces;
    return is_ip_pieces(pieces, split4(text, pieces));
}

void get_ip_list(std::string_view expression, std::vector<std::string>& ip_list) {
    ValuesCache cache;
    auto append = [&ip_list](const int(&octets)[4]) {
        char buffer[16];
        ip_list.emplace_back(address_text(octets, buffer));
    };
    expand(expression, append, cache);
}

std::vector<std::string> distinct(const std::vector<std::string>& ip_list) {
    DistinctList unique(ip_list.size());
    for (const auto& text : ip_list) unique(text);
    return unique.take();
}

std::string address_text(std::uint32_t value) {
    const int octets[4] = {static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xFF),
                           static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF)};
    char buffer[16];
    return std::string(address_text(octets, buffer));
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
