#pragma once
// The file commands the page uses around a launch: create a folder, ask whether a
// path exists, delete a folder tree. Failures carry os_error_text of the OS error.

#include <string>

#include "core/result.hpp"

namespace installer {

// Succeeds at once when anything exists at `path` (links followed), whatever it is.
// Otherwise creates the folder (mode 0777 before umask); with `recursive`, missing
// parents too, else a missing parent fails with ENOENT.
Status fs_mkdir(const std::string& path, bool recursive);

// True when stat (following links) succeeds; false for any error.
bool fs_exists(const std::string& path);

// Deletes the folder `dir` and everything below it without following symbolic links
// (a link is removed itself). Nothing at `dir` is success; a non-folder at `dir`
// fails with ENOTDIR. Stops at the first failure; what was deleted stays deleted.
Status fs_remove(const std::string& dir);

}  // namespace installer
