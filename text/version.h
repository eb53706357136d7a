#pragma once

// Firmware versions as people read them, and which devices of a run run an older one than
// another device of the same product. Pure functions; any thread.

#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"

namespace text {

// The longest version text that is compared at all; a longer one is never ordered.
inline constexpr std::size_t version_length_limit = 64;

// Whether a version text reads as parts separated by ".": each part non-empty and made of ASCII
// letters, digits and "-", "_", "+", "~", at most version_length_limit bytes in all.
bool readable_version(std::string_view version);

// How two versions compare as people read them: part by part, a part of digits as a number
// ("2.10.0" is newer than "2.4.1"; "007" is 7), any other part as text (byte by byte), a missing
// part as the number 0 ("2.4" is "2.4.0"). A number and a text at the same place do not
// compare, nor does an unreadable version with any: both give unordered, so that neither is
// called older.
std::partial_ordering version_order(std::string_view a, std::string_view b);

// A total order for listing versions newest first (the summary): the order of version_order
// wherever that orders, a number before a text at the same place, unreadable versions after all
// readable ones (by text), and equal versions by text.
bool listed_before(std::string_view a, std::string_view b);

// The versions found so far, product by product, for asking whether one is older than another
// found: adding and asking take time in the number of the version's parts (and the log of the
// versions found), whatever versions were found before.
class VersionIndex {
  public:
    VersionIndex();
    ~VersionIndex();
    VersionIndex(VersionIndex&&) noexcept;
    VersionIndex& operator=(VersionIndex&&) noexcept;

    void add(std::string_view product, std::string_view version);
    // Whether a version added for the product is newer than this one (version_order).
    bool has_newer(std::string_view product, std::string_view version) const;

  private:
    struct Node;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> products_;
};

// For each row, whether another row of the same product name has a newer version
// (version_order), through a VersionIndex.
std::vector<bool> older_firmware(const std::vector<probe::DeviceRow>& rows);

// The versions a product runs: each version found and on how many devices, newest first.
struct ProductVersions {
    std::string product;
    std::vector<std::pair<std::string, std::size_t>> versions;
};
// Every product of the rows, by name (byte order), its versions newest first (listed_before),
// the versions that cannot be read as one after them.
std::vector<ProductVersions> versions_by_product(const std::vector<probe::DeviceRow>& rows);

}  // namespace text
