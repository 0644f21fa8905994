#include "services/response_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace installer {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The charset parameter of the response's Content-Type, lower case; "" when none.
std::string charset_of(const HttpHeaders& headers) {
  std::string_view rest = find_header(headers, "Content-Type").value_or("");
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string_view parameter = trim_ascii_space(rest.substr(0, semicolon));
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        ascii_lower(trim_ascii_space(parameter.substr(0, equals))) != "charset") {
      continue;
    }
    std::string_view label = trim_ascii_space(parameter.substr(equals + 1));
    if (label.size() >= 2 && label.front() == '"' && label.back() == '"') {
      label = label.substr(1, label.size() - 2);
    }
    return ascii_lower(trim_ascii_space(label));
  }
  return "";
}

// The iconv name for a charset label. Web content labelled Latin-1 or ASCII is
// Windows-1252 in practice; a label iconv does not know means UTF-8.
std::string encoding_for(const std::string& label) {
  static constexpr std::array<std::string_view, 3> kUtf8 = {"utf-8", "utf8", "unicode-1-1-utf-8"};
  static constexpr std::array<std::string_view, 9> kWindows1252 = {
      "ascii", "us-ascii", "iso-8859-1",   "iso8859-1", "latin1",
      "l1",    "cp1252",   "windows-1252", "x-cp1252"};
  if (label.empty() || std::find(kUtf8.begin(), kUtf8.end(), label) != kUtf8.end()) return "UTF-8";
  if (std::find(kWindows1252.begin(), kWindows1252.end(), label) != kWindows1252.end()) {
    return "WINDOWS-1252";
  }
  if (label == "utf-16") return "UTF-16LE";
  const std::string name = ascii_upper(label);
  const iconv_t probe = iconv_open("UTF-8", name.c_str());
  if (probe == reinterpret_cast<iconv_t>(-1)) return "UTF-8";
  iconv_close(probe);
  return name;
}

// Undecodable input becomes U+FFFD: one per maximal ill-formed part in UTF-8,
// one per byte (per unit, in UTF-16) in the encodings iconv reads.
std::string decode(std::string_view bytes, const std::string& encoding) {
  if (encoding == "UTF-8") return replace_invalid_utf8(bytes);
  const iconv_t converter = iconv_open("UTF-8", encoding.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return replace_invalid_utf8(bytes);
  const std::size_t unit = encoding.starts_with("UTF-16") ? 2 : 1;
  std::string text;
  std::array<char, 4096> buffer;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Every turn consumes input or fills the buffer, so the loop ends.
  while (in_left > 0) {
    char* out = buffer.data();
    std::size_t out_left = buffer.size();
    const std::size_t converted = iconv(converter, &in, &in_left, &out, &out_left);
    const int error = errno;
    text.append(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
    if (converted != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    text += kReplacement;
    if (error == EINVAL) break;  // a sequence cut short by the end of the body
    const std::size_t skipped = std::min(unit, in_left);
    in += skipped;
    in_left -= skipped;
  }
  iconv_close(converter);
  return text;
}

}  // namespace

std::string response_text(std::string_view body, const HttpHeaders& headers) {
  struct Mark {
    std::string_view bytes;
    const char* encoding;
  };
  static constexpr std::array<Mark, 3> kMarks = {
      Mark{"\xEF\xBB\xBF", "UTF-8"}, Mark{"\xFF\xFE", "UTF-16LE"}, Mark{"\xFE\xFF", "UTF-16BE"}};
  for (const auto& mark : kMarks) {
    if (body.starts_with(mark.bytes)) return decode(body.substr(mark.bytes.size()), mark.encoding);
  }
  return decode(body, encoding_for(charset_of(headers)));
}

}  // namespace installer
