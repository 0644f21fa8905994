#include "services/launch_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/os_error.hpp"
#include "core/path.hpp"
#include "core/text.hpp"

namespace installer {
namespace {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

Status os_failure(int errnum) { return fail(os_error_text(errnum)); }

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The parent of a path without trailing slashes; "" when there is none to try.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return without_trailing_slashes(path.substr(0, slash));
}

// Like mkdir -p: walks up to the first ancestor that exists (or can be made),
// then creates the missing folders top down. Returns 0 or the errno that stopped it.
int make_directories(const std::string& path) {
  std::vector<std::string> missing;
  std::string current = without_trailing_slashes(path);
  for (;;) {
    if (::mkdir(current.c_str(), 0777) == 0) break;
    const int error = errno;
    if (is_directory(current)) break;
    if (error != ENOENT) return error;
    std::string parent = parent_of(current);
    if (parent.empty() || parent == current) return error;
    missing.push_back(std::move(current));
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    const int error = errno;
    if (!is_directory(*it)) return error;
  }
  return 0;
}

// An open folder being emptied; `name` is relative to the folder below it on the stack.
struct OpenFolder {
  DIR* dir;
  std::string name;
};

class FolderStack {
 public:
  ~FolderStack() {
    for (auto& folder : folders_) ::closedir(folder.dir);
  }
  std::vector<OpenFolder>& operator*() { return folders_; }
  std::vector<OpenFolder>* operator->() { return &folders_; }

 private:
  std::vector<OpenFolder> folders_;
};

// Opens `name` (relative to `parent_fd`) as a folder without following links.
// Returns false with errno set when it is not one or cannot be opened.
bool push_folder(FolderStack& stack, int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, kOpenDirectory);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  stack->push_back(OpenFolder{dir, name});
  return true;
}

// Iterative so that a deep tree cannot exhaust the stack; returns 0 or an errno.
int remove_tree(const std::string& root) {
  FolderStack stack;
  if (!push_folder(stack, AT_FDCWD, root.c_str())) return errno == ELOOP ? ENOTDIR : errno;
  while (!stack->empty()) {
    OpenFolder& top = stack->back();
    errno = 0;
    const dirent* entry = ::readdir(top.dir);
    if (entry == nullptr) {
      if (errno != 0) return errno;
      const std::string name = std::move(top.name);
      ::closedir(top.dir);
      stack->pop_back();
      const int parent_fd = stack->empty() ? AT_FDCWD : ::dirfd(stack->back().dir);
      if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
      continue;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const int fd = ::dirfd(top.dir);
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      if (push_folder(stack, fd, name)) continue;  // `top` is stale from here on
      // A link or other non-folder is unlinked below; anything else is the failure.
      if (errno != ENOTDIR && errno != ELOOP) return errno;
    }
    if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

}  // namespace

Status fs_mkdir(const std::string& path, bool recursive) {
  if (has_nul(path)) return os_failure(EINVAL);
  if (fs_exists(path)) return done();
  if (recursive) {
    const int error = make_directories(path);
    if (error != 0) return os_failure(error);
    return done();
  }
  if (::mkdir(path.c_str(), 0777) != 0) return os_failure(errno);
  return done();
}

bool fs_exists(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Status fs_remove(const std::string& dir) {
  if (has_nul(dir)) return os_failure(EINVAL);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) return done();
    return os_failure(errno);
  }
  if (S_ISLNK(info.st_mode)) {
    // The link itself goes; what it points at is not touched.
    if (::unlink(dir.c_str()) != 0) return os_failure(errno);
    return done();
  }
  if (!S_ISDIR(info.st_mode)) return os_failure(ENOTDIR);
  const int error = remove_tree(dir);
  if (error != 0) return os_failure(error);
  return done();
}

}  // namespace installer
