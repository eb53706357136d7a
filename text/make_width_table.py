#!/usr/bin/env python3
"""Writes text/width_table.inc: the code points that a terminal draws two columns wide or not at
all, as ranges for text::display_width.

From the Unicode Character Database as Python's unicodedata carries it:
  wide  East Asian Width W or F (UAX #11), and the unassigned code points that UAX #11 gives W
        by default (the CJK ideograph blocks and planes 2 and 3);
  zero  the combining marks of general category Mn and Me, which join the character before
        them (a mark that is also W, such as U+302A, takes no column either).
Adjacent code points of a kind are merged into one range. Standard library only; the output
depends on nothing but the Unicode version, which it names.

  make_width_table.py OUT.inc     write the table
  make_width_table.py --check F   exit 1 unless F is what this script writes; exit 77 (not
                                  checked) when F names another Unicode version than this
                                  Python's unicodedata carries (Python 3.11 of Debian 12 has
                                  14.0.0, Python 3.13 of Debian 13 15.1.0): such a Python cannot
                                  write F's table at all
"""

import argparse
import sys
import unicodedata

# UAX #11: unassigned code points in these ranges default to W.
DEFAULT_WIDE = ((0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x2FFFD),
                (0x30000, 0x3FFFD))


def is_zero(c):
    return unicodedata.category(chr(c)) in ("Mn", "Me")


def is_wide(c):
    if is_zero(c):
        return False
    ch = chr(c)
    if unicodedata.category(ch) == "Cn":  # unassigned: unicodedata knows no width for it
        return any(low <= c <= high for low, high in DEFAULT_WIDE)
    return unicodedata.east_asian_width(ch) in ("W", "F")


def ranges(test):
    found = []
    start = None
    for c in range(0x110000 + 1):
        inside = c <= 0x10FFFF and not 0xD800 <= c <= 0xDFFF and test(c)
        if inside and start is None:
            start = c
        elif not inside and start is not None:
            found.append((start, c - 1))
            start = None
    return found


def table(name, found):
    lines = [f"constexpr CodeRange {name}[] = {{"]
    row = []
    for low, high in found:
        row.append(f"{{0x{low:04X}, 0x{high:04X}}},")
        if len(row) == 4:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines)


def generate():
    return "\n".join([
        "// Made by text/make_width_table.py from Unicode "
        f"{unicodedata.unidata_version}; do not edit.",
        "// Code points a terminal draws two columns wide: East Asian Width W and F.",
        table("kWide", ranges(is_wide)),
        "// Code points a terminal draws in no column: combining marks (Mn, Me).",
        table("kZero", ranges(is_zero)),
        "",
    ])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", nargs="?")
    parser.add_argument("--check", metavar="INC")
    args = parser.parse_args()
    if args.check:
        with open(args.check, encoding="ascii") as f:
            text = f.read()
            named = text.split(" from Unicode ", 1)[-1].split(";", 1)[0]
            if named != unicodedata.unidata_version:
                print(f"{args.check} is of Unicode {named}, this Python's unicodedata of "
                      f"{unicodedata.unidata_version}: not checked", file=sys.stderr)
                return 77
            if text != generate():
                print(f"{args.check} differs from what make_width_table.py writes", file=sys.stderr)
                return 1
        return 0
    if not args.out:
        parser.error("name the file to write, or --check FILE")
    with open(args.out, "w", encoding="ascii") as f:
        f.write(generate())
    return 0


if __name__ == "__main__":
    sys.exit(main())
