// Where this process stands, for the disk-image check: the only place that
// fills in the real mounted-image name, folders and programs.

#include "services/proxy_env.hpp"
#include "shell/os_shell.hpp"
#include "shell/startup/relocation.hpp"

namespace installer {
namespace {

// Whatever volume name the image is mounted under, it begins with this.
constexpr const char* kVolumePrefix = "/Volumes/Brindle Tune Forge Installer";
// The product name in lower case with spaces as dashes.
constexpr const char* kRelocationFolderName = "brindle-tune-forge";
constexpr std::chrono::seconds kDetachDelay{2};

// Linux keeps no per-user temporary folder of its own beside TMPDIR.
std::string user_temp_dir() {
  const auto tmpdir = process_environment("TMPDIR");
  return tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
}

}  // namespace

RelocationSetup relocation_setup_of_this_process() {
  return {
      .executable_path = os_shell::executable_path(),
      .volume_prefix = kVolumePrefix,
      .temp_dir = user_temp_dir(),
      .folder_name = kRelocationFolderName,
      .detach_volume = process_environment("DETACH_VOLUME"),
      .detach_delay = kDetachDelay,
      .run_program = run_process,
  };
}

}  // namespace installer
