#pragma once
// One installation per applications folder at a time: an advisory lock
// (flock) on the folder itself, held from the clearing of what a dead run left
// to the end of the swap. Two installations at once, from two accounts or two
// installers, would clear each other's staging folder and mix two versions in
// one bundle. The lock goes with its holder, whichever way that ends.

#include <chrono>
#include <memory>
#include <string>

#include "core/file_descriptor.hpp"
#include "core/result.hpp"

namespace installer {

// How long an installation waits for another one in the same folder to end.
inline constexpr std::chrono::minutes kFolderLockPatience{5};

class FolderLock {
 public:
  // Waits up to `patience` for the lock of `folder`, making the folder (and
  // its parents) when missing. A folder that cannot be made or opened holds
  // nobody's installation: the lock then holds nothing, and the installation
  // there fails by itself. Fails with busy_text(folder) once the wait is over.
  static Result<std::unique_ptr<FolderLock>> take(const std::string& folder,
                                                  std::chrono::milliseconds patience);
  static std::string busy_text(const std::string& folder);

  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // A folder the lock made goes again while still empty.
  ~FolderLock();

 private:
  FolderLock(std::string folder, int descriptor, bool made);

  std::string folder_;
  FileDescriptor descriptor_;
  bool made_;
};

}  // namespace installer
