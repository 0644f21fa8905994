// The start-up facts and questions of the platform layer on Linux.

#include <gtk/gtk.h>

#include <filesystem>

#include "services/process.hpp"
#include "shell/linux/automation.hpp"
#include "shell/linux/native_dialogs.hpp"
#include "shell/os_shell.hpp"
#include "shell/startup/legacy_system.hpp"

namespace installer::os_shell {

std::optional<std::string> executable_path() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::nullopt : std::optional<std::string>(executable.string());
}

std::string executable_dir() {
  const auto executable = executable_path();
  return executable ? std::filesystem::path(*executable).parent_path().string() : std::string();
}

void use_bundled_programs() {
  const std::string folder = executable_dir();
  if (!folder.empty()) find_bundled_programs_in(folder);
}

void configure_web_engine() {
  // The page's scripts are light: the engine's optimising compilers cost it
  // more than they save. On two worker threads they took about 0.2 s of
  // processor time per installation, while the download and the archiver
  // needed every core, and 7 MiB of the web process's memory. Its baseline
  // compiler stays. The web processes inherit this environment; a value the
  // caller set wins, and the programs the installer starts (the product) do
  // not get the installer's own.
  set_own_variable("JSC_useDFGJIT", "false");
  // The engine reads these as the web context is made; gone from here, no
  // process of this launch serves an inspector.
  if (!linux_shell::automation_allowed()) {
    for (const char* name : linux_shell::kInspectorVariables) unsetenv(name);
  }
}

bool initialise_display() { return gtk_init_check(nullptr, nullptr); }

bool legacy_warning_chooses_quit() {
  return linux_shell::run_warning_dialog(kLegacyWarningTitle, kLegacyWarningText, "Quit",
                                         "Ignore") == 0;
}

}  // namespace installer::os_shell
