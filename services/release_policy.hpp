#pragma once
// What a build with release keys accepts: a release one of its keys signed,
// not older than the oldest release the build accepts, and not past the expiry
// its manifest carries. The floor keeps a replayed old release out; the expiry
// keeps a server from holding back newer releases for ever.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "services/release_signature.hpp"

namespace installer {

// What the build was configured with.
struct ReleaseTrust {
  std::vector<std::string> keys;  // Ed25519 keys a release must be signed by; none: unsigned build
  std::string minimum_release;    // the oldest version accepted; empty: any
};

// Orders two versions as semantic versioning does: dot-separated numbers (as
// many as given, a missing one counts as 0), then a release before its
// pre-releases ("2.0.0-beta.1" < "2.0.0"); "+build" is ignored. Negative,
// zero or positive; nothing when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads a UTC time written "YYYY-MM-DDTHH:MM:SSZ", and nothing else. In whole
// seconds: the system clock's nanoseconds end in 2262, and a release may be
// signed to expire in any year up to 9999.
std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text);

// Writes a time the way parse_utc_time reads it.
std::string utc_time_text(std::chrono::sys_seconds time);

// Succeeds when `signature` verifies (see verify_release), the release is not
// older than `trust.minimum_release`, and its expiry, if any, is after `now`
// (the machine's own clock: the servers that could hold an old manifest back
// are the ones that offer to correct it). Fails with the first refusal's text.
Status accept_release(const ReleaseTrust& trust, const ReleaseClaim& claim,
                      std::string_view signature, std::chrono::system_clock::time_point now);

}  // namespace installer
