#pragma once
// The releases a build with release keys has accepted in this run. The page
// asks for the signature check and for the installation, but the host installs
// only a package whose digest is one it accepted itself: a page that skipped
// the check, or a package that is not the one checked, gets nothing unpacked.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "services/written_digests.hpp"

namespace installer {

// Safe to use from several threads at once.
class CheckedReleases {
 public:
  // `sha512`: the accepted release's Base64 SHA-512 digest.
  void accept(std::string sha512);
  bool holds(std::string_view sha512) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> digests_;
};

// Succeeds when the package at `path` has the digest of a release `checked`
// holds. A package a download has just written is not read again (see
// package_digest).
Status check_package_release(const std::string& path, const CheckedReleases& checked,
                             const WrittenDigests& written);

}  // namespace installer
