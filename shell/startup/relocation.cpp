#include "shell/startup/relocation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "platform/fatal_signals.hpp"
#include "services/diagnostics.hpp"
#include "shell/crash/panic.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyPieceBytes = 64000;

Failure copy_failure(const fs::path& path, int errnum) {
  return fail(path.string() + ": " + os_error_text(errnum));
}

// The copy keeps the original's permission bits: the bundle's programs must
// stay executable.
Status copy_file_in_pieces(const fs::path& from, const fs::path& to) {
  const FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.is_open()) return copy_failure(from, errno);
  struct stat facts;
  if (::fstat(source.get(), &facts) != 0) return copy_failure(from, errno);
  const mode_t mode = facts.st_mode & 07777;
  FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!target.is_open()) return copy_failure(to, errno);
  std::vector<char> piece(kCopyPieceBytes);
  for (;;) {
    const ssize_t count = ::read(source.get(), piece.data(), piece.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return copy_failure(from, errno);
    }
    if (count == 0) break;
    const int error =
        write_all(target.get(), std::string_view(piece.data(), static_cast<std::size_t>(count)));
    if (error != 0) return copy_failure(to, error);
  }
  if (::fchmod(target.get(), mode) != 0) return copy_failure(to, errno);
  if (const int error = target.close(); error != 0) return copy_failure(to, error);
  return done();
}

// Links stay links, as a bundle's frameworks expect, and cannot lead the copy
// in circles; anything that is neither file, folder nor link (a pipe would
// block the read for ever) is refused.
Status copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directory(to, error);
  if (error) return copy_failure(to, error.value());
  for (fs::directory_iterator entries(from, error), end; !error && entries != end;
       entries.increment(error)) {
    const fs::path source = entries->path();
    const fs::path target = to / source.filename();
    const fs::file_status status = entries->symlink_status(error);
    if (error) break;
    Status copied = done();
    if (fs::is_symlink(status)) {
      fs::remove(target, error);
      if (!error) fs::copy_symlink(source, target, error);
      if (error) return copy_failure(target, error.value());
    } else if (fs::is_directory(status)) {
      copied = copy_folder(source, target);
    } else if (fs::is_regular_file(status)) {
      copied = copy_file_in_pieces(source, target);
    } else {
      return fail(source.string() + ": not a file, folder or link");
    }
    if (!copied) return copied;
  }
  if (error) return copy_failure(from, error.value());
  return done();
}

bool others_may_write(const std::string& folder) {
  struct stat facts;
  return ::stat(folder.c_str(), &facts) == 0 && (facts.st_mode & S_IWOTH) != 0;
}

struct RelocationFolder {
  fs::path path;
  bool in_shared_folder = false;
};

RelocationFolder relocation_folder(const std::string& temp_dir, const std::string& folder_name) {
  if (!others_may_write(temp_dir)) return {fs::path(temp_dir) / folder_name, false};
  return {fs::path(temp_dir) / (folder_name + "-" + std::to_string(::geteuid())), true};
}

// In a folder others may write to, only a real folder of this user's that
// nobody else may write to will do; others cannot rename or replace it there,
// since such shared folders only let owners remove their entries.
bool create_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat facts;
  return ::lstat(folder.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) &&
         facts.st_uid == ::geteuid() && (facts.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool create_relocation_folder(const RelocationFolder& folder) {
  if (folder.in_shared_folder) return create_private_folder(folder.path);
  std::error_code error;
  fs::create_directories(folder.path, error);
  return !error;
}

// The mounted volume holding the bundle: the volumes folder joined with the
// first component below it.
fs::path volume_of(const fs::path& executable, const fs::path& volumes_folder) {
  const fs::path below = executable.lexically_relative(volumes_folder);
  return below.empty() ? volumes_folder : volumes_folder / *below.begin();
}

// Answers whether the copy was started and this process may end.
bool relocate(const RelocationSetup& setup, const fs::path& executable, const fs::path& bundle) {
  const fs::path volume = volume_of(executable, fs::path(setup.volume_prefix).parent_path());
  print_line("current volumes " + quote(volume.string()));
  const RelocationFolder folder = relocation_folder(setup.temp_dir, setup.folder_name);
  print_line("copy to " + quote(folder.path.string()));
  if (!create_relocation_folder(folder)) return false;
  if (!bundle.has_filename()) return false;
  const fs::path relocated = folder.path / bundle.filename();

  std::error_code error;
  if (fs::exists(fs::symlink_status(relocated, error))) {
    fs::remove_all(relocated, error);
    if (error) return false;
  }
  if (auto copied = copy_folder(bundle, relocated); !copied) {
    print_line("copy err " + copied.error());
    return false;
  }

  print_line("open temp app from " + quote(relocated.string()));
  const auto opened = setup.run_program(
      "open", {"-n", relocated.string(), "--env", "DETACH_VOLUME=" + volume.string()},
      ProcessStreams::inherit);
  if (!opened) {
    print_line("open tmp " + opened.error());
    return false;
  }
  if (opened.value().succeeded()) {
    print_line("success exit current");
    return true;
  }
  print_line("status code " + exit_code_text(opened.value().exit_code));
  return false;
}

void detach_volume(const ProgramRunner& run_program, const std::string& volume) {
  const auto detached = run_program("hdiutil", {"detach", volume}, ProcessStreams::capture);
  if (!detached) {
    print_line("detach fail " + detached.error());
  } else if (!detached.value().succeeded()) {
    print_line("detach fail non-zero exit status for detach");
  }
}

std::thread start_detach(const RelocationSetup& setup) {
  if (!setup.detach_volume || !is_valid_utf8(*setup.detach_volume)) return {};
  const std::string volume = *setup.detach_volume;
  print_line("detach volume " + volume);
  try {
    return std::thread([run_program = setup.run_program, delay = setup.detach_delay, volume] {
      platform::give_thread_signal_stack();
      std::this_thread::sleep_for(delay);
      detach_volume(run_program, volume);
    });
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

}  // namespace

RelocationOutcome check_disk_image(const RelocationSetup& setup) {
  if (!setup.executable_path) return {};
  const fs::path executable = *setup.executable_path;
  // Three ancestors up must exist: the folder, the contents folder, the bundle.
  if (std::distance(executable.begin(), executable.end()) < 4) return {};
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  print_line(quote(executable.string()) + ", " + quote(bundle.string()) + ", " +
             setup.volume_prefix);
  const std::string bundle_text = bundle.string();
  if (!is_valid_utf8(bundle_text)) return {};
  // A second mount of the image ("... Installer 1") begins with the same text.
  if (bundle_text.starts_with(setup.volume_prefix)) {
    return {relocate(setup, executable, bundle), {}};
  }
  return {false, start_detach(setup)};
}

}  // namespace installer
