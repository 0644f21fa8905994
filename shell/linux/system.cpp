// The start-up facts and questions of the platform layer on Linux.

#include <gtk/gtk.h>

#include <fstream>

#include "shell/legacy_system.hpp"
#include "shell/linux/native_dialogs.hpp"
#include "shell/platform.hpp"

namespace installer::platform {

bool initialise_display() { return gtk_init_check(nullptr, nullptr); }

// The product version is os-release's VERSION_ID, quotes removed.
std::optional<std::string> os_version() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream release(file);
    std::string line;
    while (std::getline(release, line)) {
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      std::string value = line.substr(11);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

bool legacy_warning_chooses_quit() {
  return linux_shell::run_warning_dialog(kLegacyWarningTitle, kLegacyWarningText, "Quit",
                                         "Ignore") == 0;
}

}  // namespace installer::platform
