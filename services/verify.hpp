#pragma once
// Whether a file on disk has the SHA-512 digest a release manifest gives for it.

#include <optional>
#include <string>

#include "services/written_digests.hpp"

namespace installer {

// The raw SHA-512 digest of the regular file at `filepath`, or nothing when it
// is missing, unreadable or not a regular file. A file that `written` holds a
// digest for, in the state it is in now, is not read again; any other is hashed
// as a stream and never held in memory whole.
std::optional<std::string> package_digest(const std::string& filepath,
                                          const WrittenDigests& written);

// True when the standard, padded Base64 form of the SHA-512 digest of the file at
// `filepath` equals `sha512` byte for byte (no trimming, case-sensitive). Every
// failure on the file side (missing, unreadable, not a regular file) is false.
bool verify_file(const std::string& filepath, const std::string& sha512,
                 const WrittenDigests& written);

}  // namespace installer
