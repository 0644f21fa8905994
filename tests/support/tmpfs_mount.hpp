#pragma once
// A small tmpfs mounted on a folder for the life of the owner, for tests that
// need a real mount point or a file system nobody can write to, even root.
// Mounting needs privileges: create() answers nothing where they are missing.

#include <sys/mount.h>

#include <memory>
#include <string>

namespace installer::test_support {

class TmpfsMount {
 public:
  static std::unique_ptr<TmpfsMount> create(const std::string& folder, bool read_only,
                                            const std::string& size = "1m") {
    const unsigned long flags = read_only ? MS_RDONLY : 0;
    const std::string options = "size=" + size;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", flags, options.c_str()) != 0) return nullptr;
    return std::unique_ptr<TmpfsMount>(new TmpfsMount(folder));
  }
  // From now on nobody can write to it, even root; false when that fails.
  bool make_read_only() const {
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Tests may have unmounted it themselves; then this does nothing.
  ~TmpfsMount() { ::umount2(folder_.c_str(), MNT_DETACH); }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

 private:
  explicit TmpfsMount(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

}  // namespace installer::test_support
