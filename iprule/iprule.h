#pragma once

// The IP rule: the small language in which the user names the addresses to scan, such as
// "192.168.1,3,7,5-10.2-10,15-200". Pure functions of their text; callable from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iprule/address.h"

namespace iprule {

// The rule text shown as the entry's placeholder and hint, and in the invalid-expression message.
inline constexpr std::string_view ip_rule = "IP rule: 192.168.1,3,7,5-10.2-10,15-200";

// True when the expression is valid: four "."-separated positions, positions 1 and 2 single
// numbers up to 255, positions 3 and 4 a number, or a ","-list of numbers up to 255 and ranges.
bool ip_check(std::string_view expression);

// The bounds (low, high) of a range item such as "10-5" (split at its last "-", sides trimmed,
// put in order, high at most 255), or (-1, -1) when the item is not a valid range item.
std::pair<int, int> get_range(std::string_view item);

// The values that position 3 or 4 stands for, in the order written, duplicates kept. A single
// number contributes its trimmed text as written (a single 0 is dropped); a range contributes
// each of its values in decimal. The list is the position as written, however long.
std::vector<std::string> get_last2_range(std::string_view position);

// True when the text, exactly as passed, is one IPv4 address: four numbers 0 to 255 separated by
// ".". Each number may carry blanks around it and leading zeros (address_value reads it).
bool is_ip(std::string_view text);

// Appends to ip_list every address text that a valid expression stands for, position 3
// outermost. The texts are canonical dotted decimal (no blanks, no leading zeros), so that the
// same text can serve as URL host, table cell and browser address. A position that lists more
// than 256 values names some of them twice: its repeats are folded to the first appearance of
// each value, so the expansion list holds at most 256 x 256 texts however long the expression
// is; positions of 256 values or fewer keep their duplicates. The distinct texts are the same
// either way.
void get_ip_list(std::string_view expression, std::vector<std::string>& ip_list);

// The distinct texts of an expansion list, in order of first appearance.
std::vector<std::string> distinct(const std::vector<std::string>& ip_list);

// distinct() of the expression's expansion, formed without the expansion list: what a scan of a
// valid expression probes, in order.
std::vector<std::string> scan_list(std::string_view expression);

}  // namespace iprule
