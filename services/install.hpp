#pragma once
// Installs the downloaded package: replaces earlier copies of the product by
// unpacking the zip with the 7-Zip archiver, first into the system-wide
// applications folder and, when that fails, into the user's own. A failed
// installation leaves both folders as it found them.

#include <string>

#include "core/result.hpp"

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

// Checks with `archiver_dir`/7z that every entry of the package lies inside the
// bundle, then moves earlier copies of the bundle aside in both folders and
// unpacks into `folders.system` and, when that fails, into `folders.user`; an
// attempt whose volume lacks room for the unpacked package fails without
// running. Answers the installed bundle's path; the earlier copies then go.
// When both attempts fail, what they wrote is removed and the earlier copies
// are put back: the error holds both attempts' codes and output, or
// "(os error 28)" for an attempt that had no room. Fails with the process
// runner's text when the archiver cannot be started (an empty `archiver_dir`
// counts as a missing archiver).
Result<std::string> install_package(const std::string& zip_path, const InstallFolders& folders,
                                    const std::string& archiver_dir, const std::string& archiver);

// The command: the real folders, and the archiver beside the running executable
// (`executable_dir`, "" when the system could not say where that is).
Result<std::string> install_mac(const std::string& zip_path, const std::string& executable_dir,
                                const std::string& archiver);

}  // namespace installer
