#pragma once
// Text from other programs and from system files is only hoped to be UTF-8.
// These helpers make it valid and apply the Unicode rules the commands promise.

#include <string>
#include <string_view>
#include <vector>

namespace installer {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The lines of `text`: each ends at a line feed, which is not part of it; a
// final line without one counts, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal
// subpart (the substitution Unicode recommends); valid text comes back as is.
std::string replace_invalid_utf8(std::string_view bytes);

// Valid UTF-8 `text` without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// Valid UTF-8 `text` with every character replaced by its Unicode lower case.
std::string to_lower_case(std::string_view text);

// Whether `text` holds a NUL byte. The system reads a path, argument or URL
// only up to the first one: such text would name something else.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The lower-case hexadecimal digit of the low four bits of `value`.
inline char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

}  // namespace installer
