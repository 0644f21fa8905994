/*
 * Lets a download that stopped midway go on from the bytes on disk. note_validator stores the
 * response's validator beside the body; later resume_point pairs it with the file's size,
 * with_range_from turns the pair into request headers, and rest_size judges by status and
 * Content-Range whether the answer fits. hash_file_start feeds the bytes already held to the
 * digest, which must happen before any newly fetched ones are added. The functions share no state
 * in memory, only the partial file and its note.
 */
#include "services/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/ascii.hpp"
#include "core/file_descriptor.hpp"
#include "core/text.hpp"
#include "core/whole_file.hpp"

namespace installer {
namespace {

// Validators are short quoted strings or dates; anything longer is not one.
constexpr std::size_t kLongestValidator = 1024;
constexpr int kPartialContent = 206;
constexpr int kRangeNotSatisfiable = 416;
// Reading back the part of a continued file that is already there.
constexpr std::size_t kReadBlockBytes = 1 << 20;

// The text is later sent as a header value, so control characters such as CR and LF rule it out.
// The cast keeps bytes from 0x80 up from comparing as negative where char is signed.
bool usable_validator(std::string_view text) {
  return !text.empty() && text.size() <= kLongestValidator &&
         std::all_of(text.begin(), text.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return byte >= 0x20 && byte != 0x7F;
         });
}

// The whole text must be digits: "12a" leaves a rest and gives nothing, as do "*", an empty text
// and a number too large for 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// What follows "bytes " in a Content-Range; nothing for another unit.
std::optional<std::string_view> byte_range(std::string_view content_range) {
  const std::string_view value = trim_ascii_space(content_range);
  const auto space = value.find(' ');
  if (space == std::string_view::npos || ascii_lower(value.substr(0, space)) != "bytes") {
    return std::nullopt;
  }
  return trim_ascii_space(value.substr(space + 1));
}

}  // namespace

std::string validator_path(const std::string& file_path) { return file_path + ".validator"; }

std::optional<ResumePoint> resume_point(const std::string& file_path) {
  if (has_nul(file_path)) return std::nullopt;
  struct stat info {};
  if (::stat(file_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    return std::nullopt;
  }
  const auto noted = read_whole_file(validator_path(file_path));
  if (!noted) return std::nullopt;
  const std::string_view validator = trim_ascii_space(*noted);
  if (!usable_validator(validator)) return std::nullopt;
  // The size doubles as the position of the first missing byte: 500 bytes held are bytes 0 to 499,
  // so the rest starts at 500.
  return ResumePoint{static_cast<std::uint64_t>(info.st_size), std::string(validator)};
}

void note_validator(const std::string& file_path, const HttpHeaders& response_headers) {
  if (has_nul(file_path)) return;
  const std::string note = validator_path(file_path);
  // A weak ETag may not be sent in If-Range: it does not promise the same bytes.
  std::optional<std::string_view> validator = find_header(response_headers, "ETag");
  if (validator &&
      (validator->starts_with("W/") || !usable_validator(trim_ascii_space(*validator)))) {
    // From here a weak or unusable ETag counts as absent, which lets Last-Modified take its place.
    validator.reset();
  }
  if (!validator) validator = find_header(response_headers, "Last-Modified");
  if (!validator || !usable_validator(trim_ascii_space(*validator))) {
    std::remove(note.c_str());
    return;
  }
  // The note only saves a later Retry work: when it cannot be written, that
  // Retry starts over, so the download itself goes on.
  const FileDescriptor out(::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // A note cut short by a failed write could still pass as a validator, so it is removed.
  if (!out.is_open() || write_all(out.get(), trim_ascii_space(*validator)) != 0) {
    std::remove(note.c_str());
  }
}

HttpHeaders with_range_from(const HttpHeaders& headers, const ResumePoint& point) {
  HttpHeaders result;
  for (const auto& header : headers) {
    // Header names are case-insensitive, so the comparison is made in lower case; a range left in
    // would contradict the one added below.
    const std::string name = ascii_lower(header.first);
    if (name != "range" && name != "if-range") result.push_back(header);
  }
  result.emplace_back("Range", "bytes=" + std::to_string(point.offset) + "-");
  result.emplace_back("If-Range", point.validator);
  return result;
}

std::optional<std::uint64_t> continued_size(std::string_view content_range, std::uint64_t offset) {
  // "bytes FIRST-LAST/WHOLE"
  const auto range = byte_range(content_range);
  if (!range) return std::nullopt;
  const std::string_view rest = *range;
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  // With the slash known to follow the dash, the length computed for the middle number cannot wrap
  // around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_number(rest.substr(0, dash));
  const auto last = parse_number(rest.substr(dash + 1, slash - dash - 1));
  const auto whole = parse_number(rest.substr(slash + 1));
  // The last byte lies inside the whole, so the whole is exactly one more.
  if (!first || !last || !whole || *first != offset || *last < *first || *last >= *whole ||
      *last + 1 != *whole) {
    return std::nullopt;
  }
  return *whole;
}

bool answers_range(int status) {
  return status == kPartialContent || status == kRangeNotSatisfiable;
}

std::optional<std::uint64_t> held_whole_size(std::string_view content_range, std::uint64_t offset) {
  // "bytes */WHOLE"
  const auto range = byte_range(content_range);
  if (!range || !range->starts_with("*/")) return std::nullopt;
  const auto whole = parse_number(range->substr(2));
  if (!whole || *whole != offset) return std::nullopt;
  return whole;
}

std::optional<std::uint64_t> rest_size(int status, const HttpHeaders& headers,
                                       const ResumePoint& from) {
  const auto range = find_header(headers, "Content-Range");
  if (!range) return std::nullopt;
  if (status == kRangeNotSatisfiable) return held_whole_size(*range, from.offset);
  if (status != kPartialContent) return std::nullopt;
  return continued_size(*range, from.offset);
}

bool hash_file_start(BackgroundSha512& digest, const std::string& path, std::uint64_t size) {
  const FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.is_open()) return false;
  std::uint64_t read = 0;
  const int error = read_blocks(in.get(), size, kReadBlockBytes, [&](std::string_view block) {
    digest.add(block);
    read += block.size();
    return true;
  });
  // A file shorter than `size` can end the reading without an error, so the count is checked too.
  // On false the digest may already have taken some blocks.
  return error == 0 && read == size;
}

}  // namespace installer
