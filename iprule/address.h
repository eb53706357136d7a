#pragma once

// Address texts: the dotted decimal text of one IPv4 address as the IP rule reads and writes it,
// and the blanks that the rule (and every text read the way it is: the command line's targets,
// target files, interface files) trims. Pure functions; callable from any thread.
//
// The window's sort reads addresses by another rule, inet_aton's (ui/sortkey.h): that one is the
// classic C conversion with octal, hexadecimal and short forms, not the IP rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace iprule {

// Blanks: the C locale's whitespace characters, space, \t, \n, \v, \f and \r. The one set that
// is trimmed around positions, items and range sides of an expression, around the numbers of a
// whole address, and around targets and the words of target and interface files.
inline constexpr std::string_view blanks = " \t\n\v\f\r";

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without the blanks at either end.
constexpr std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// A number: a non-empty run of the decimal digits 0 to 9 and nothing else (no sign, no blank);
// leading zeros are allowed, so 007 is 7.
constexpr bool is_number(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The value of a number, saturated at number_saturated, so that any long run of digits simply
// reads as "too large" for every bound of the rule.
inline constexpr int number_saturated = 1 << 20;
constexpr int number_value(std::string_view number) {
    int v = 0;
    for (char c : number) {
        v = v * 10 + (c - '0');
        if (v >= number_saturated) return number_saturated;
    }
    return v;
}

// A number from 0 to 255.
constexpr bool is_octet(std::string_view text) {
    return is_number(text) && number_value(text) <= 255;
}

// A whole address as the single-address test (is_ip) reads it: four octets separated by ".",
// each with blanks around it allowed and leading zeros (" 1 .02. 3.004 "). Its value, the first
// octet in the top byte; nothing for any other text.
std::optional<std::uint32_t> address_value(std::string_view text);

// The value of a canonical address text, exactly as address_text writes it: no blanks, no
// leading zeros. Two canonical texts are the same text exactly when they have the same value,
// which is what lets a value stand for its text (distinct() tells texts apart by it, the command
// line sorts its rows by it). Nothing for any other text, "01.2.3.4" and " 1.2.3.4" included.
std::optional<std::uint32_t> canonical_value(std::string_view text);

// The canonical text of an address (the first octet in the top byte): the text every expansion
// forms.
std::string address_text(std::uint32_t value);
// The same text written into buffer, without an allocation; returns the part of buffer it fills.
std::string_view address_text(std::uint32_t value, char (&buffer)[16]);

}  // namespace iprule
