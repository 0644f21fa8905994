#pragma once
// Start-up step 1. An installer started from its own mounted disk image would
// keep the image busy for the whole installation, so it copies its bundle to
// the temporary folder, starts the copy and ends; the copy then detaches the
// image in the background. Any failure on the way leaves the installer running
// where it is: relocation is never a reason not to start.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "services/process.hpp"

namespace installer {

using ProgramRunner = std::function<Result<ProcessOutcome>(
    const std::string& program, const std::vector<std::string>& arguments, ProcessStreams streams)>;

// Everything the check reads from the system, so that a test can stand a
// temporary tree in for the mounted image and its own programs in for `open`
// and `hdiutil`.
struct RelocationSetup {
  std::optional<std::string> executable_path;  // absent when the system cannot say
  // Any bundle whose path begins with this text runs from the image; its
  // parent is the folder volumes are mounted in.
  std::string volume_prefix;
  std::string temp_dir;     // the user's temporary folder
  std::string folder_name;  // the relocation folder's name inside it
  // DETACH_VOLUME as the environment holds it, when set.
  std::optional<std::string> detach_volume;
  std::chrono::milliseconds detach_delay{};
  ProgramRunner run_program;
};

struct RelocationOutcome {
  // The copy has been started: this process ends with status 0.
  bool relaunched = false;
  // Joinable while the image is detached in the background; start-up does not
  // wait for it.
  std::thread detach;
};

RelocationOutcome check_disk_image(const RelocationSetup& setup);

// This process's setup: its executable, the installer's mounted-image name,
// the user's temporary folder, DETACH_VOLUME and the real programs.
RelocationSetup relocation_setup_of_this_process();

}  // namespace installer
