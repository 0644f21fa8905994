#include <cstdlib>

#include "core/home_folder.hpp"
#include "platform/system.hpp"

namespace installer::platform {

// macOS keeps per-user application files in ~/Library/Application Support.
// The Linux desktop's counterpart is the XDG data home: $XDG_DATA_HOME when
// it is an absolute path (the XDG rule for relative ones is to ignore them),
// else ~/.local/share.
std::optional<std::string> user_application_support_dir() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && data_home[0] == '/') {
    return data_home;
  }
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return *home + "/.local/share";
}

}  // namespace installer::platform
