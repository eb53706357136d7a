#include "targets/targets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "iprule/iprule.h"
#include "text/text.h"

namespace targets {

std::string shown_name(std::string_view name) {
#ifdef _WIN32
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t at = name.find('\\', start);
        out += text::escape_text(name.substr(start, at - start));
        if (at == std::string_view::npos) return out;
        out += '\\';
        start = at + 1;
    }
#else
    return text::escape_text(name);
#endif
}

namespace {

// Targets and the lines of target files are trimmed of the IP rule's blanks, so that a target
// reads the same whichever form it takes.
using iprule::blanks;
using iprule::trim;

std::string in_quotes(std::string_view target) { return '"' + shown_name(target) + '"'; }

struct Range {
    std::uint32_t low;
    std::uint32_t high;
};

std::optional<Range> dash_range(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos)
        return std::nullopt;
    const auto a = iprule::address_value(text.substr(0, dash));
    const auto b = iprule::address_value(text.substr(dash + 1));
    if (!a || !b) return std::nullopt;
    return *a <= *b ? Range{*a, *b} : Range{*b, *a};
}

std::optional<Range> cidr_block(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = iprule::address_value(text.substr(0, slash));
    const std::string_view bits = trim(text.substr(slash + 1));
    if (!address || bits.empty() || bits.size() > 2 ||
        bits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int prefix = std::stoi(std::string(bits));
    if (prefix > 32) return std::nullopt;
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    const std::uint32_t network = *address & mask;
    const std::uint32_t broadcast = network | ~mask;
    if (prefix >= 31) return Range{network, broadcast};
    return Range{network + 1, broadcast - 1};
}

// The union of address ranges, counted as it grows, and the order in which its addresses first
// appeared as long as there are few enough of them to scan. Counting needs only the disjoint
// ranges covered so far, never a text per address.
class AddressUnion {
  public:
    explicit AddressUnion(std::uint64_t limit) : limit_(limit) {}

    void add(std::uint32_t low, std::uint32_t high) {
        // The parts of [low, high] not covered yet are new, in ascending order.
        std::uint64_t next = low;
        auto it = covered_.upper_bound(low);
        if (it != covered_.begin() && std::prev(it)->second >= low) {
            next = std::uint64_t{std::prev(it)->second} + 1;
        }
        while (next <= high) {
            const std::uint64_t gap_end =
                it == covered_.end() ? high : std::min<std::uint64_t>(high, it->first - 1ULL);
            if (next <= gap_end) fresh(next, gap_end);
            if (it == covered_.end()) break;
            next = std::uint64_t{it->second} + 1;
            ++it;
        }
        cover(low, high);
    }

    std::uint64_t count() const { return count_; }
    bool over() const { return count_ > limit_; }
    // True when counting went on so long past the limit that it was given up.
    bool gave_up() const { return gave_up_; }
    std::vector<std::uint32_t> take_order() { return std::move(order_); }

  private:
    void fresh(std::uint64_t first, std::uint64_t last) {
        const std::uint64_t n = last - first + 1;
        if (count_ + n <= limit_) {
            for (std::uint64_t v = first; v <= last; ++v)
                order_.push_back(static_cast<std::uint32_t>(v));
        } else if (!over()) {
            order_ = {};  // too many to scan: only the count matters from now on
        }
        count_ += n;
    }
    void cover(std::uint32_t low, std::uint32_t high) {
        std::uint64_t lo = low;
        std::uint64_t hi = high;
        auto it = covered_.upper_bound(low);
        if (it != covered_.begin() && std::uint64_t{std::prev(it)->second} + 1 >= lo) --it;
        while (it != covered_.end() && it->first <= hi + 1) {
            lo = std::min<std::uint64_t>(lo, it->first);
            hi = std::max<std::uint64_t>(hi, it->second);
            it = covered_.erase(it);
        }
        covered_.emplace(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
        // Scattered addresses past the limit would make the count cost as much as a list.
        if (over() && covered_.size() > max_ranges) gave_up_ = true;
    }

    static constexpr std::size_t max_ranges = std::size_t{1} << 20;
    const std::uint64_t limit_;
    std::map<std::uint32_t, std::uint32_t> covered_;  // low -> high, disjoint, not adjacent
    std::vector<std::uint32_t> order_;
    std::uint64_t count_ = 0;
    bool gave_up_ = false;
};

// A range of whole addresses or a CIDR block: the targets that are one range of addresses.
std::optional<Range> whole_range(std::string_view text) {
    if (auto range = dash_range(text)) return range;
    return cidr_block(text);
}

class Expander {
  public:
    Expander(std::uint64_t limit, TargetFiles* files)
        : union_(limit), limit_(limit), files_(files) {}

    // The targets of one text; where is "" on the command line, "FILE:LINE: " in a file.
    void text(std::string_view text, const std::string& where, bool in_file) {
        for (std::string_view one : split_targets(text)) target(one, where, in_file);
    }

    void stream(std::istream& in, const std::string& name) {
        std::string line;
        std::size_t number = 0;
        std::size_t targets = 0;
        while (result_.error.empty() && !union_.gave_up() && read_line(in, line, name, number)) {
            const std::string where = name + ':' + std::to_string(number) + ": ";
            std::string_view text = line;
            text = text.substr(0, text.find('#'));
            text = trim(text);
            if (text.empty()) continue;
            ++targets;
            this->text(text, where, true);
        }
        if (result_.error.empty() && in.bad()) {
            result_.error = "cannot read " + name + ": " + std::strerror(errno);
        }
        if (result_.error.empty() && targets == 0) {
            result_.notes.push_back(name + " names no target");
        }
    }

    Expansion finish() {
        if (result_.error.empty() && union_.over()) {
            result_.too_many = true;
            result_.count_text = union_.gave_up() ? "more than " + std::to_string(limit_)
                                                  : std::to_string(union_.count());
            result_.count_allowed = !union_.gave_up() && union_.count() <= max_addresses_limit;
            result_.error = "the targets name " + result_.count_text + " addresses, more than " +
                            std::to_string(limit_);
        }
        if (!result_.error.empty()) {
            result_.addresses.clear();
            return std::move(result_);
        }
        if (sole_texts_) {
            result_.addresses = std::move(*sole_texts_);
            return std::move(result_);
        }
        const std::vector<std::uint32_t> order = union_.take_order();
        result_.addresses.reserve(order.size());
        for (std::uint32_t value : order) result_.addresses.push_back(iprule::address_text(value));
        return std::move(result_);
    }

  private:
    void target(std::string_view text, const std::string& where, bool in_file) {
        if (!result_.error.empty() || union_.gave_up()) return;
        if (text.starts_with('@')) {
            if (in_file) {
                result_.error =
                    where + "a target file cannot name another (" + in_quotes(text) + ")";
                return;
            }
            if (files_) {
                file(std::string(text.substr(1)));
                return;
            }
            // Without files (the window), "@FILE" is no target.
        }
        if (iprule::ip_check(text)) {
            if (!expressions_.insert(std::string(text)).second) return;  // the same addresses again
            std::vector<std::string> addresses = iprule::scan_list(text);
            if (addresses.empty()) {
                result_.notes.push_back(where + in_quotes(text) + " names no address");
            }
            // Runs of consecutive addresses (a range in position 4) join the union as one range
            // each: in the order they came, and at the cost of a few ranges, not of an address.
            std::optional<Range> run;
            for (const auto& address : addresses) {
                const std::uint32_t value = *iprule::canonical_value(address);
                if (run && std::uint64_t{run->high} + 1 == value) {
                    run->high = value;
                    continue;
                }
                if (run) union_.add(run->low, run->high);
                run = Range{value, value};
            }
            if (run) union_.add(run->low, run->high);
            // The only target's scan list is the union's, texts and order alike.
            if (++added_ == 1) {
                sole_texts_ = std::move(addresses);
            } else {
                sole_texts_.reset();
            }
            return;
        }
        const std::string_view plain = trim(text);
        ++added_;
        sole_texts_.reset();
        if (auto range = whole_range(plain); range) {
            union_.add(range->low, range->high);
        } else {
            result_.invalid = in_quotes(text);
            result_.error = where + "invalid target " + result_.invalid;
            result_.invalid_target = true;
        }
    }

    void file(const std::string& name) {
        if (name == "-") {
            if (stdin_read_) return;  // named twice: its targets are in already
            stdin_read_ = true;
        }
        std::string error;
        const bool opened = files_->open(
            name, [this](std::istream& in, const std::string& shown) { stream(in, shown); }, error);
        if (!opened) result_.error = "cannot read " + in_quotes(name) + ": " + error;
    }

    // One line of at most max_target_line bytes; a longer line is an error.
    bool read_line(std::istream& in, std::string& line, const std::string& name,
                   std::size_t& number) {
        line.clear();
        if (in.peek() == std::char_traits<char>::eof()) return false;
        ++number;
        for (int c; (c = in.get()) != std::char_traits<char>::eof() && c != '\n';) {
            if (line.size() == max_target_line) {
                result_.error = name + ':' + std::to_string(number) + ": a line longer than " +
                                std::to_string(max_target_line) + " bytes";
                return false;
            }
            line += static_cast<char>(c);
        }
        return true;
    }

    AddressUnion union_;
    const std::uint64_t limit_;
    TargetFiles* files_;
    std::set<std::string> expressions_;
    std::size_t added_ = 0;                               // targets that added addresses
    std::optional<std::vector<std::string>> sole_texts_;  // the texts of the first, if alone
    bool stdin_read_ = false;
    Expansion result_;
};

}  // namespace

std::vector<std::string_view> split_targets(std::string_view text) {
    if (iprule::ip_check(text) || whole_range(trim(text))) return {text};
    std::vector<std::string_view> found;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        start = end + 1;
        if (trim(part).empty()) continue;
        if (iprule::ip_check(part) || whole_range(trim(part))) {
            found.push_back(part);
            continue;
        }
        for (std::string_view rest = trim(part); !rest.empty();) {
            const std::size_t gap = std::min(rest.find_first_of(blanks), rest.size());
            found.push_back(rest.substr(0, gap));
            rest = trim(rest.substr(gap));
        }
    }
    if (found.empty()) found.push_back(text);
    return found;
}

Expansion expand_targets(const std::vector<std::string>& texts, std::uint64_t max_addresses,
                         TargetFiles* files) {
    Expander expander(max_addresses, files);
    for (const auto& text : texts) expander.text(text, "", false);
    return expander.finish();
}

Expansion expand_target_stream(std::istream& in, const std::string& name,
                               std::uint64_t max_addresses) {
    Expander expander(max_addresses, nullptr);
    expander.stream(in, name);
    return expander.finish();
}

}  // namespace targets
