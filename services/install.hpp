#pragma once
// Installs the downloaded package: replaces earlier copies of the product by
// unpacking the zip with the 7-Zip archiver, first into the system-wide
// applications folder and, when that fails, into the user's own. A failed
// installation leaves both folders as it found them.

#include <string>

#include "core/result.hpp"
#include "services/folder_lock.hpp"

namespace installer {

// The folder the package holds at its top level; the installed path is derived
// from it, not read from the archive.
inline constexpr const char* kProductBundle = "Brindle Tune Forge.app";

// Where a package may be unpacked, in the order the folders are tried.
struct InstallFolders {
  std::string system;  // for every user of the machine
  std::string user;    // the user's own; made when missing, and removed when left empty
  // How long to wait for another installation in one of them to end.
  std::chrono::milliseconds lock_patience = kFolderLockPatience;
};

// The real folders: "/Applications" and the home folder's "Applications".
// Fails with "unknown path" when the home folder cannot be determined.
Result<InstallFolders> application_folders();

// Checks with `archiver_dir`/7z that every entry of the package lies inside the
// bundle, clears what an installation that died left in both folders (see
// AppFolder), then unpacks beside the bundle in `folders.system` and, when that
// fails, in `folders.user`, and puts the new bundle in place with one rename.
// The archiver runs once per core side by side, each run on a part of the
// package (services/unpack_plan.hpp); the first run that fails ends the others
// and speaks for the attempt. An attempt whose volume lacks room for the new
// copy beside the earlier one removes the earlier one first when that makes
// room, and else fails without running. Answers the installed bundle's path; a
// copy in the user folder then goes, a copy in the system folder stays. When
// both attempts fail, both folders hold what they held: the error holds both
// attempts' codes and output, or "(os error 28)" for an attempt that had no
// room. Waits up to `folders.lock_patience` while another installation holds
// either folder (services/folder_lock.hpp), then fails with its busy text.
// Fails with the process runner's text when the archiver cannot be
// started (an empty `archiver_dir` counts as a missing archiver). No archiver
// outlives the process.
Result<std::string> install_package(const std::string& zip_path, const InstallFolders& folders,
                                    const std::string& archiver_dir, const std::string& archiver);

// Run at every start of the installer: clears what an installation that died
// left in both real folders (AppFolder::recover), so that a bundle it had
// moved aside is back before anything looks for it. A missing folder, or one
// another installation holds, is left as it is.
void recover_application_folders();

inline constexpr const char* kInstallationRunning = "an installation is already running";

// The command: the real folders, and the archiver beside the running executable
// (`executable_dir`, "" when the system could not say where that is). A call
// while another runs in this process (a page reloaded while its predecessor's
// installation goes on) fails at once with kInstallationRunning.
Result<std::string> install_mac(const std::string& zip_path, const std::string& executable_dir,
                                const std::string& archiver);

}  // namespace installer
