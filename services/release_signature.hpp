#pragma once
// Whether a release manifest was signed by the maker. The SHA-512 digest in the
// manifest comes from the same server as the package; only a signature by a key
// the build carries ties the package to its maker.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace installer {

// The fields of a release manifest that its signature covers, as text.
struct ReleaseClaim {
  std::string version{};
  std::string sha512{};   // the package's Base64 SHA-512 digest
  std::string expires{};  // a UTC time ("2027-01-31T12:00:00Z"); empty: the manifest has none
};

// The exact text a release signature covers: the product name, the version, the
// digest and, when the manifest has one, the expiry, each ended by a line feed
// except the last.
std::string release_statement(const ReleaseClaim& claim);

// The public keys of a build setting: standard Base64 of raw 32-byte Ed25519
// keys, separated by ";". Empty parts are skipped.
std::vector<std::string> parse_release_keys(std::string_view setting);

// Succeeds when `signature` (standard Base64 of a 64-byte Ed25519 signature) is
// a signature over release_statement(claim) by one of `public_keys`. Fails with
// a text that says which of the checks refused it.
Status verify_release(const std::vector<std::string>& public_keys, const ReleaseClaim& claim,
                      std::string_view signature);

}  // namespace installer
