#include "iprule/iprule.h"

#include <algorithm>
#include <array>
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

bool is_number(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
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

void expand(std::string_view text, std::vector<std::string>& ip_list) {
    if (is_ip(text)) {
        std::string canonical;
        canonical.reserve(15);
        for (auto piece : split(text, '.')) {
            if (!canonical.empty()) canonical.push_back('.');
            append_decimal(canonical, value_of(trim(piece)));
        }
        ip_list.push_back(std::move(canonical));
        return;
    }
    const auto pieces = split(trim(text), '.');
    if (pieces.size() != 4) return;
    const int at = !is_number(trim(pieces[2])) ? 2 : !is_number(trim(pieces[3])) ? 3 : -1;
    if (at < 0) return;  // two numbers that do not form an address, e.g. 192.168.1.300

    auto values = get_last2_range(pieces[at]);
    fold_long_list(values);
    std::string next;
    for (const auto& v : values) {
        next.clear();
        for (int i = 0; i < 4; ++i) {
            if (i > 0) next.push_back('.');
            next.append(i == at ? std::string_view(v) : pieces[i]);
        }
        expand(next, ip_list);
    }
}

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
    auto [low, high] = std::minmax(value_of(left), value_of(right));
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
    const auto pieces = split(text, '.');
    return pieces.size() == 4 &&
           std::all_of(pieces.begin(), pieces.end(), [](auto p) { return is_octet(trim(p)); });
}

void get_ip_list(std::string_view expression, std::vector<std::string>& ip_list) {
    expand(expression, ip_list);
}

std::vector<std::string> distinct(const std::vector<std::string>& ip_list) {
    std::vector<std::string> unique;
    std::unordered_set<std::string_view> seen;
    seen.reserve(ip_list.size());
    for (const auto& text : ip_list) {
        if (seen.insert(text).second) unique.push_back(text);
    }
    return unique;
}

}  // namespace iprule
