#include "text/version.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

namespace text {

namespace {

// One part of a version: a number (its digits without leading zeros; "" is 0) or a text.
struct Part {
    bool number = true;
    std::string_view text;
};

bool version_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_' || c == '+' || c == '~';
}

std::optional<std::vector<Part>> parts_of(std::string_view version) {
    if (version.empty() || version.size() > version_length_limit) return std::nullopt;
    std::vector<Part> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(version.find('.', start), version.size());
        const std::string_view part = version.substr(start, end - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), version_char))
            return std::nullopt;
        if (std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            parts.push_back(
                {true, part.substr(std::min(part.find_first_not_of('0'), part.size()))});
        } else {
            parts.push_back({false, part});
        }
        if (end == version.size()) break;
        start = end + 1;
    }
    return parts;
}

// The part at a place, a missing one being the number 0.
Part part_at(const std::vector<Part>& parts, std::size_t i) {
    return i < parts.size() ? parts[i] : Part{};
}

std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// Two parts of the same kind.
std::strong_ordering compare_like(const Part& a, const Part& b) {
    return a.number ? compare_numbers(a.text, b.text) : a.text.compare(b.text) <=> 0;
}

// The total order of listed_before over parts: a number before a text.
std::strong_ordering compare_any(const Part& a, const Part& b) {
    if (a.number != b.number)
        return a.number ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_like(a, b);
}

}  // namespace

bool readable_version(std::string_view version) { return parts_of(version).has_value(); }

std::partial_ordering version_order(std::string_view a, std::string_view b) {
    const auto pa = parts_of(a);
    const auto pb = parts_of(b);
    if (!pa || !pb) return std::partial_ordering::unordered;
    for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
        const Part x = part_at(*pa, i);
        const Part y = part_at(*pb, i);
        if (x.number != y.number) return std::partial_ordering::unordered;
        if (const auto c = compare_like(x, y); c != 0) return c;
    }
    return std::partial_ordering::equivalent;
}

bool listed_before(std::string_view a, std::string_view b) {
    const auto pa = parts_of(a);
    const auto pb = parts_of(b);
    if (pa.has_value() != pb.has_value()) return pa.has_value();
    if (pa) {
        for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
            if (const auto c = compare_any(part_at(*pa, i), part_at(*pb, i)); c != 0) return c < 0;
        }
    }
    return a < b;
}

// One place of the versions of a product that share the parts before it: the parts that follow,
// numbers and texts apart, each in its order. The versions are kept without trailing zero parts
// ("2.4.0" is "2.4"), so that the end of a version is the number 0 and all the zeros after it.
struct VersionIndex::Node {
    // Numbers by their value, texts byte by byte.
    struct PartLess {
        bool number;
        bool operator()(const std::string& a, const std::string& b) const {
            return number ? compare_numbers(a, b) < 0 : a < b;
        }
    };
    using Children = std::map<std::string, std::unique_ptr<Node>, PartLess>;
    Children numbers{PartLess{true}};
    Children texts{PartLess{false}};
};

namespace {

std::vector<Part> trimmed(std::vector<Part> parts) {
    while (!parts.empty() && parts.back().number && parts.back().text.empty()) parts.pop_back();
    return parts;
}

}  // namespace

VersionIndex::VersionIndex() = default;
VersionIndex::~VersionIndex() = default;
VersionIndex::VersionIndex(VersionIndex&&) noexcept = default;
VersionIndex& VersionIndex::operator=(VersionIndex&&) noexcept = default;

void VersionIndex::add(std::string_view product, std::string_view version) {
    const auto parts = parts_of(version);
    if (!parts) return;
    auto it = products_.find(product);
    if (it == products_.end())
        it = products_.emplace(std::string(product), std::make_unique<Node>()).first;
    Node* node = it->second.get();
    for (const Part& part : trimmed(*parts)) {
        auto& children = part.number ? node->numbers : node->texts;
        auto child = children.find(std::string(part.text));
        if (child == children.end())
            child = children.emplace(std::string(part.text), std::make_unique<Node>()).first;
        node = child->second.get();
    }
}

bool VersionIndex::has_newer(std::string_view product, std::string_view version) const {
    const auto parts = parts_of(version);
    if (!parts) return false;
    const auto it = products_.find(product);
    if (it == products_.end()) return false;
    const Node* node = it->second.get();
    for (const Part& part : trimmed(*parts)) {
        const std::string key(part.text);
        const auto& children = part.number ? node->numbers : node->texts;
        if (children.upper_bound(key) != children.end()) return true;
        const auto child = children.find(key);
        if (child == children.end()) return false;
        node = child->second.get();
    }
    // The version's end is 0, 0, ...: a version that goes on with a number above 0 is newer.
    for (;;) {
        if (node->numbers.empty()) return false;
        if (node->numbers.upper_bound(std::string()) != node->numbers.end()) return true;
        node = node->numbers.begin()->second.get();  // the only one left: a 0
    }
}

std::vector<bool> older_firmware(const std::vector<probe::DeviceRow>& rows) {
    VersionIndex index;
    for (const auto& row : rows) index.add(row.product, row.version);
    std::vector<bool> older(rows.size(), false);
    for (std::size_t r = 0; r < rows.size(); ++r)
        older[r] = index.has_newer(rows[r].product, rows[r].version);
    return older;
}

std::vector<ProductVersions> versions_by_product(const std::vector<probe::DeviceRow>& rows) {
    std::map<std::string_view, std::map<std::string_view, std::size_t>> counts;
    for (const auto& row : rows) ++counts[row.product][row.version];
    std::vector<ProductVersions> out;
    out.reserve(counts.size());
    for (const auto& [product, versions] : counts) {
        ProductVersions entry{std::string(product), {}};
        for (const auto& [version, count] : versions) entry.versions.emplace_back(version, count);
        std::sort(entry.versions.begin(), entry.versions.end(), [](const auto& a, const auto& b) {
            // Newest first; the versions that cannot be ordered after them.
            const bool ra = readable_version(a.first);
            if (ra != readable_version(b.first)) return ra;
            return ra ? listed_before(b.first, a.first) : a.first < b.first;
        });
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace text
