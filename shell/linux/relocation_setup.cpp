// Where this process stands, for the disk-image check: the only place that
// fills in the real mounted-image name, folders and programs.

#include <cstdlib>
#include <filesystem>

#include "shell/relocation.hpp"

namespace installer {
namespace {

// Whatever volume name the image is mounted under, it begins with this.
constexpr const char* kVolumePrefix = "/Volumes/Brindle Tune Forge Installer";
// The product name in lower case with spaces as dashes.
constexpr const char* kRelocationFolderName = "brindle-tune-forge";
constexpr std::chrono::seconds kDetachDelay{2};

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Linux keeps no per-user temporary folder of its own beside TMPDIR.
std::string user_temp_dir() {
  const auto tmpdir = environment_value("TMPDIR");
  return tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
}

std::optional<std::string> executable_path() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::nullopt : std::optional<std::string>(executable.string());
}

}  // namespace

RelocationSetup relocation_setup_of_this_process() {
  return {
      .executable_path = executable_path(),
      .volume_prefix = kVolumePrefix,
      .temp_dir = user_temp_dir(),
      .folder_name = kRelocationFolderName,
      .detach_volume = environment_value("DETACH_VOLUME"),
      .detach_delay = kDetachDelay,
      .run_program = run_process,
  };
}

}  // namespace installer
