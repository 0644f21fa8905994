#pragma once
// Installs the downloaded package: removes earlier copies of the product and
// unpacks the zip with the 7-Zip archiver, first into the system-wide
// applications folder and, when that fails, into the user's own.

#include <string>

#include "shell/result.hpp"

namespace installer {

// The folder the package holds at its top level; the installed path is derived
// from it, not read from the archive.
inline constexpr const char* kProductBundle = "Brindle Tune Forge.app";

// Where a package may be unpacked, in the order the folders are tried.
struct InstallFolders {
  std::string system;  // for every user of the machine
  std::string user;    // the user's own; the archiver creates it when missing
};

// The real folders: "/Applications" and the home folder's "Applications".
// Fails with "unknown path" when the home folder cannot be determined.
Result<InstallFolders> application_folders();

// Removes earlier copies of the bundle from both folders (a failure is only a
// diagnostic line), then runs `archiver_dir`/7z into `folders.system` and, when
// that ends unsuccessfully, into `folders.user`. Answers the installed bundle's
// path. Fails with the process runner's text when the archiver cannot be
// started (no second attempt; an empty `archiver_dir` counts as a missing
// archiver), or with both runs' codes and output when both fail.
Result<std::string> install_package(const std::string& zip_path, const InstallFolders& folders,
                                    const std::string& archiver_dir);

// The command: the real folders, and the archiver beside the running executable
// (`executable_dir`, "" when the system could not say where that is).
Result<std::string> install_mac(const std::string& zip_path, const std::string& executable_dir);

}  // namespace installer
