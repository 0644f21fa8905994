// The start-up facts and questions of the platform layer on Linux.

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "services/os_release.hpp"
#include "shell/legacy_system.hpp"
#include "shell/linux/native_dialogs.hpp"
#include "shell/platform.hpp"

namespace installer::platform {

// The stand-ins for the macOS programs sit beside the executable; they must
// win over anything of the same name on the system (a desktop's own `open`).
std::optional<std::string> executable_path() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::nullopt : std::optional<std::string>(executable.string());
}

std::string executable_dir() {
  const auto executable = executable_path();
  return executable ? std::filesystem::path(*executable).parent_path().string() : std::string();
}

void put_bundled_programs_first_on_path() {
  std::string search = executable_dir();
  if (search.empty()) return;
  const char* path = std::getenv("PATH");
  if (path != nullptr && *path != '\0') search += std::string(":") + path;
  setenv("PATH", search.c_str(), 1);
}

bool initialise_display() { return gtk_init_check(nullptr, nullptr); }

// The product version is os-release's VERSION_ID.
std::optional<std::string> os_version() { return os_release_version(); }

bool legacy_warning_chooses_quit() {
  return linux_shell::run_warning_dialog(kLegacyWarningTitle, kLegacyWarningText, "Quit",
                                         "Ignore") == 0;
}

}  // namespace installer::platform
