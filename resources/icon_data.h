#pragma once

// The window icon, carried inside the program: the base64 text of an ICO file with four 32-bit
// images (48, 32, 24 and 16 px). Drawn by make_icon.py; compiled in from icon.ico.b64.

namespace resources {

// Null-terminated base64 text, broken into lines (decoders skip the line breaks).
extern const char ico_base_data[];

}  // namespace resources
