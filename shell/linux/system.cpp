// The start-up facts and questions of the platform layer on Linux.

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/legacy_system.hpp"
#include "shell/linux/native_dialogs.hpp"
#include "shell/platform.hpp"

namespace installer::platform {

// The stand-ins for the macOS programs sit beside the executable; they must
// win over anything of the same name on the system (a desktop's own `open`).
std::string executable_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : executable.parent_path().string();
}

void put_bundled_programs_first_on_path() {
  std::string search = executable_dir();
  if (search.empty()) return;
  const char* path = std::getenv("PATH");
  if (path != nullptr && *path != '\0') search += std::string(":") + path;
  setenv("PATH", search.c_str(), 1);
}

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
