#include "services/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "services/diagnostics.hpp"

namespace installer {
namespace {

// Between two looks at a lock another installation holds.
constexpr std::chrono::milliseconds kLockPoll{50};

// Whether the descriptor still names what the path names: a holder that made
// the folder removes it when it leaves it empty, and a lock on a removed
// folder locks nothing anyone else can find.
bool still_names(int descriptor, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(descriptor, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

FolderLock::FolderLock(std::string folder, int descriptor, bool made)
    : folder_(std::move(folder)), descriptor_(descriptor), made_(made) {}

FolderLock::~FolderLock() {
  if (made_) ::rmdir(folder_.c_str());
}

std::string FolderLock::busy_text(const std::string& folder) {
  return "another installation is under way in " + quote(folder);
}

Result<std::unique_ptr<FolderLock>> FolderLock::take(const std::string& folder,
                                                     std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    std::error_code error;
    const bool made = std::filesystem::create_directories(folder, error);
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
      return std::unique_ptr<FolderLock>(new FolderLock(folder, -1, false));
    }
    auto lock = std::unique_ptr<FolderLock>(new FolderLock(folder, descriptor, made));
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
      if (still_names(descriptor, folder)) return lock;
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return lock;
    lock->made_ = false;
    if (std::chrono::steady_clock::now() >= deadline) return fail(busy_text(folder));
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace installer
