#include "services/app_folder.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/os_error.hpp"
#include "core/path.hpp"
#include "platform/files.hpp"
#include "services/diagnostics.hpp"
#include "services/install.hpp"
#include "services/launch_fs.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A bundle is a folder, but whatever the installer's names hold goes.
Status remove_any(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
    return done();
  }
  return fs_remove(path);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The earlier copies installers that named them by process id left in `folder`.
std::vector<std::string> numbered_earlier_copies(const std::string& folder,
                                                 const std::string& prefix) {
  std::vector<std::string> found;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && all_digits(name.substr(prefix.size()))) {
      found.push_back(path_join({folder, std::string(name)}));
    }
  }
  ::closedir(listing);
  return found;
}

// Where the system cannot exchange two names in one step, or this file system
// cannot; the two renames then stand in.
bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace

AppFolder::AppFolder(const std::string& folder) : AppFolder(folder, platform::exchange_paths) {}

AppFolder::AppFolder(const std::string& folder, ExchangePaths exchange)
    : folder_(folder),
      bundle_(path_join({folder, kProductBundle})),
      staging_(path_join({folder, "." + std::string(kProductBundle) + ".installing"})),
      earlier_(path_join({folder, "." + std::string(kProductBundle) + ".earlier"})),
      removing_(path_join({folder, "." + std::string(kProductBundle) + ".removing"})),
      exchange_(exchange) {}

void AppFolder::recover() const {
  std::vector<std::string> earlier_copies{earlier_};
  for (std::string& numbered :
       numbered_earlier_copies(folder_, fs::path(earlier_).filename().string() + "-"))
    earlier_copies.push_back(std::move(numbered));
  // An earlier copy is moved aside whole and taken apart only under the
  // removing name, so one still under its own name is complete; it lies there
  // alone only when its run died before the new bundle stood in its place.
  for (const std::string& copy : earlier_copies) {
    if (!present(copy)) continue;
    if (!present(bundle_) && ::rename(copy.c_str(), bundle_.c_str()) == 0) {
      print_line("put back applications " + quote(bundle_));
      continue;
    }
    (void)discard(copy);
  }
  clear_staging();
  (void)remove_any(removing_);
}

Status AppFolder::put_staged_in_place() const {
  const std::string staged = path_join({staging_, kProductBundle});
  // Renamed before its files' contents are on the disk, the new bundle could
  // stand there empty after a power cut, the earlier one gone.
  if (const int error = platform::flush_volume(staging_.c_str()); error != 0)
    return fail(os_error_text(error));
  if (!present(bundle_)) {
    if (::rename(staged.c_str(), bundle_.c_str()) != 0) return fail(os_error_text(errno));
    flush_names();
    clear_staging();
    return done();
  }
  const int exchanged = exchange_(staged.c_str(), bundle_.c_str());
  if (exchanged == 0) {
    flush_names();
    // The staging folder now holds the earlier copy.
    if (Status removed = remove_any(staging_); !removed)
      print_line("remove applications " + quote(bundle_) + " , " + removed.error());
    return done();
  }
  if (!exchange_unsupported(exchanged)) return fail(os_error_text(exchanged));

  (void)discard(earlier_);
  if (::rename(bundle_.c_str(), earlier_.c_str()) != 0) return fail(os_error_text(errno));
  if (::rename(staged.c_str(), bundle_.c_str()) != 0) {
    const int error = errno;
    if (::rename(earlier_.c_str(), bundle_.c_str()) != 0)
      print_line("restore applications " + quote(bundle_) + " , " + os_error_text(errno));
    return fail(os_error_text(error));
  }
  flush_names();
  if (Status removed = discard(earlier_); !removed)
    print_line("remove applications " + quote(bundle_) + " , " + removed.error());
  clear_staging();
  return done();
}

void AppFolder::flush_names() const {
  // The new bundle is in place either way; recovery copes with an earlier
  // copy that outlives a power cut.
  if (const int error = platform::flush_folder(folder_.c_str()); error != 0)
    print_line("flush applications " + quote(folder_) + " , " + os_error_text(error));
}

void AppFolder::clear_staging() const { (void)remove_any(staging_); }

Status AppFolder::remove_bundle() const { return discard(bundle_); }

Status AppFolder::discard(const std::string& path) const {
  if (!present(path)) return done();
  if (Status cleared = remove_any(removing_); !cleared) return cleared;
  if (::rename(path.c_str(), removing_.c_str()) != 0) return fail(os_error_text(errno));
  return remove_any(removing_);
}

}  // namespace installer
