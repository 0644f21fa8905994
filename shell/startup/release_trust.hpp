#pragma once
// The release keys and the oldest accepted release this build was configured
// with (INSTALLER_RELEASE_KEYS, INSTALLER_MINIMUM_RELEASE).

#include "services/release_policy.hpp"

namespace installer {

// No keys for a build that installs unsigned releases.
ReleaseTrust compiled_release_trust();

}  // namespace installer
