/*
 * Turns arbitrary bytes into printable one-line text and writes lines to standard output. Quoting
 * walks the input one character at a time, copying printable UTF-8 unchanged and escaping the
 * rest, so a line feed inside a value cannot split a line.
 */
#include "services/diagnostics.hpp"

#include <cstdio>

#include "core/text.hpp"

namespace installer {
namespace {

void append_escaped_code_point(std::string& out, unsigned code_point) {
  switch (code_point) {
    case '\0': out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  out += "\\u{";
  if (code_point >= 0x10) out += hex_digit(code_point >> 4);
  out += hex_digit(code_point);
  out += '}';
}

// Length of the well-formed UTF-8 sequence starting at `at`, or 0 when there is none.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  // Shortest first, so that a two-byte character followed by ASCII yields 2, not 3.
  for (std::size_t length = 2; length <= 4 && at + length <= text.size(); ++length) {
    if (is_valid_utf8(text.substr(at, length))) return length;
  }
  return 0;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\') {
        append_escaped_code_point(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    const std::size_t length = sequence_length(text, at);
    if (length == 0) {
      out += "\\x";
      // Only this byte is consumed; the next one may start a valid sequence.
      out += hex_digit(byte >> 4);
      out += hex_digit(byte);
      ++at;
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
      // U+0080..U+009F are control characters too.
      append_escaped_code_point(out, static_cast<unsigned char>(text[at + 1]));
      at += length;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  out += '"';
  return out;
}

std::string quote_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += quote(items[i]);
  }
  out += ']';
  return out;
}

void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Without the flush, a piped line could sit in the buffer.
  std::fflush(stdout);
}

}  // namespace installer
