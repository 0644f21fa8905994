/*
 * Keeps the Base64 SHA-512 digests of accepted releases under one mutex, and lets a package
 * through only when its own digest, encoded the same way, is among them.
 */
#include "services/checked_releases.hpp"

#include <algorithm>

#include "services/base64.hpp"
#include "services/verify.hpp"

namespace installer {

void CheckedReleases::accept(std::string sha512) {
  const std::lock_guard lock(mutex_);
  if (std::find(digests_.begin(), digests_.end(), sha512) == digests_.end()) {
    digests_.push_back(std::move(sha512));
  }
}

bool CheckedReleases::holds(std::string_view sha512) const {
  const std::lock_guard lock(mutex_);
  return std::find(digests_.begin(), digests_.end(), sha512) != digests_.end();
}

Status check_package_release(const std::string& path, const CheckedReleases& checked,
                             const WrittenDigests& written) {
  const auto digest = package_digest(path, written);
  // A package that yields no digest is refused just like an unknown one, and until something is
  // accepted all are refused.
  if (!digest || !checked.holds(base64_encode(*digest))) {
    return fail("The package is not a release whose signature this installer checked");
  }
  return done();
}

}  // namespace installer
