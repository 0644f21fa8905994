#pragma once
// The release keys this build was configured with (INSTALLER_RELEASE_KEYS).

#include <string>
#include <vector>

namespace installer {

// Base64 Ed25519 public keys; empty for a build that installs unsigned releases.
std::vector<std::string> compiled_release_keys();

}  // namespace installer
