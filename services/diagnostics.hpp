#pragma once
// One-line diagnostics on standard output, for whoever runs the installer from a
// terminal; nothing reads them back.

#include <string>
#include <string_view>
#include <vector>

namespace installer {

// `text` in double quotes with quotes, backslashes and control characters escaped
// by a backslash (\n, \u{1b}, ...); bytes that are not UTF-8 appear as \xNN.
std::string quote(std::string_view text);

// Every element quoted, separated by ", ", inside square brackets.
std::string quote_list(const std::vector<std::string>& items);

// Writes `line` and a line feed in one piece, so lines from different threads
// do not interleave.
void print_line(std::string_view line);

}  // namespace installer
