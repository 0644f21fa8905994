/*
 * Decides whether a release may be installed by running three checks in a fixed order and
 * returning the first failure. The signature comes first, so the version and expiry read by the
 * later checks are already covered by one of the build's keys. Version texts are parsed into
 * numbers and pre-release identifiers, then ordered piece by piece. Expiry texts become whole
 * seconds and are compared with the time the caller passes in. Nothing is kept between calls.
 */
#include "services/release_policy.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace installer {
namespace {

// The pre-release identifiers point into the text given to parse_version, so a Version must not
// outlive that text.
struct Version {
  std::vector<std::uint64_t> numbers;
  std::vector<std::string_view> prerelease;  // empty: a release
};

// Longer runs of digits than this could overflow; no version needs them.
constexpr std::size_t kMaxDigits = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_character(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// checks in parse_version then refuse them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Needs digits only and at most kMaxDigits of them: 18 nines fit in 64 bits, 20 would wrap.
std::uint64_t number_of(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char digit : digits) value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  // The build part is cut before the dash is looked for; otherwise "1.2.0+a-b" would split at its
  // dash and be refused for the part "0+a".
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  Version version;
  for (const auto part : split_dots(text.substr(0, dash))) {
    if (!all_digits(part) || part.size() > kMaxDigits) return std::nullopt;
    version.numbers.push_back(number_of(part));
  }
  if (dash == std::string_view::npos) return version;
  // Only the first dash splits, so "1.0-rc-1" has the single identifier "rc-1". A bare "1.0-"
  // leaves one empty identifier and is refused.
  for (const auto part : split_dots(text.substr(dash + 1))) {
    const bool allowed =
        !part.empty() && std::all_of(part.begin(), part.end(), is_identifier_character);
    if (!allowed || (all_digits(part) && part.size() > kMaxDigits)) return std::nullopt;
    version.prerelease.push_back(part);
  }
  return version;
}

int sign_of(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Numeric identifiers by value and before alphanumeric ones, which go by their bytes.
int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) return sign_of(number_of(a), number_of(b));
  if (a_number != b_number) return a_number ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

int compare(const Version& a, const Version& b) {
  const std::size_t count = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return sign_of(x, y);
  }
  // A release comes after each of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // The sizes are swapped because having no identifiers ranks higher: "2.0.0" against
    // "2.0.0-beta.1" is sign_of(2, 0), so 1. Two releases give 0.
    return sign_of(b.prerelease.size(), a.prerelease.size());
  }
  const std::size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const int order = compare_identifiers(a.prerelease[i], b.prerelease[i])) return order;
  }
  // With all shared identifiers equal, the longer list is the later version: "1.0-beta" comes
  // before "1.0-beta.1".
  return sign_of(a.prerelease.size(), b.prerelease.size());
}

Status check_minimum(std::string_view version, std::string_view minimum) {
  // Without a floor the version is not parsed at all, so its form does not matter here.
  if (minimum.empty()) return done();
  const auto order = compare_versions(version, minimum);
  if (!order) {
    return fail("The release version \"" + std::string(version) +
                "\" cannot be compared with the oldest release this installer accepts");
  }
  if (*order < 0) {
    return fail("The release " + std::string(version) + " is older than " + std::string(minimum) +
                ", the oldest release this installer accepts");
  }
  return done();
}

Status check_expiry(std::string_view expires, std::chrono::system_clock::time_point now) {
  if (expires.empty()) return done();
  const auto expiry = parse_utc_time(expires);
  if (!expiry) {
    return fail("The release manifest's expiry \"" + std::string(expires) +
                "\" is not a UTC time such as 2027-01-31T12:00:00Z");
  }
  // Compared in seconds: the expiry in the clock's own unit could overflow.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  // The expiry second itself is already too late: with an expiry of 12:00:00, a clock at
  // 11:59:59.9 floors to 11:59:59 and passes, while 12:00:00.0 is refused.
  if (now_seconds >= *expiry) {
    // The clock is named: a computer set far ahead refuses every release.
    return fail("The release manifest expired at " + std::string(expires) +
                "; this computer's clock reads " + utc_time_text(now_seconds));
  }
  return done();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto first = parse_version(a);
  const auto second = parse_version(b);
  if (!first || !second) return std::nullopt;
  return compare(*first, *second);
}

std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // A 'd' in the shape stands for one digit and other characters for themselves. This also
    // guarantees that number_of below sees digits only.
    if (kShape[i] == 'd' ? !is_digit(text[i]) : text[i] != kShape[i]) return std::nullopt;
  }
  const auto field = [text](std::size_t at, std::size_t size) {
    return static_cast<int>(number_of(text.substr(at, size)));
  };
  tm parts{};
  // tm counts years from 1900 and months from 0, so 2027-01 is stored as 127 and 0.
  parts.tm_year = field(0, 4) - 1900;
  parts.tm_mon = field(5, 2) - 1;
  parts.tm_mday = field(8, 2);
  parts.tm_hour = field(11, 2);
  parts.tm_min = field(14, 2);
  parts.tm_sec = field(17, 2);
  // Copied before the call because timegm normalizes its argument in place. The comparison also
  // refuses a leap second, as 23:59:60 turns into 00:00:00 of the next day.
  const tm given = parts;
  const time_t seconds = timegm(&parts);
  // timegm carries 2027-02-30 over to March; only a date that exists comes back unchanged.
  if (parts.tm_year != given.tm_year || parts.tm_mon != given.tm_mon ||
      parts.tm_mday != given.tm_mday || parts.tm_hour != given.tm_hour ||
      parts.tm_min != given.tm_min || parts.tm_sec != given.tm_sec) {
    return std::nullopt;
  }
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

std::string utc_time_text(std::chrono::sys_seconds time) {
  const time_t seconds = time.time_since_epoch().count();
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  // A four-digit year gives 20 characters, well within the buffer. strftime returns the length
  // without the terminating NUL.
  const std::size_t size = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, size);
}

Status accept_release(const ReleaseTrust& trust, const ReleaseClaim& claim,
                      std::string_view signature, std::chrono::system_clock::time_point now) {
  // An empty key list fails here too, so a build without keys cannot have a release accepted
  // through this function.
  if (auto signed_by_maker = verify_release(trust.keys, claim, signature); !signed_by_maker) {
    return signed_by_maker;
  }
  if (auto recent = check_minimum(claim.version, trust.minimum_release); !recent) return recent;
  return check_expiry(claim.expires, now);
}

}  // namespace installer
