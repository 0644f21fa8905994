#include "services/install.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/home_folder.hpp"
#include "core/os_error.hpp"
#include "core/path.hpp"
#include "core/text.hpp"
#include "services/app_folder.hpp"
#include "services/diagnostics.hpp"
#include "services/launch_fs.hpp"
#include "services/process.hpp"

namespace installer {
namespace {

constexpr const char* kSystemFolder = "/Applications";

// The archiver reads an argument that begins with "-" as a switch and one that
// begins with "@" as a list of names; "./" in front keeps it the same path.
std::string as_archiver_path(const std::string& path) {
  if (path.starts_with('-') || path.starts_with('@')) return "./" + path;
  return path;
}

std::vector<std::string> extract_arguments(const std::string& zip_path, const std::string& folder) {
  return {"x", "-y", as_archiver_path(zip_path), "-o" + folder};
}

std::string as_text(const std::string& captured, const char* replacement) {
  return is_valid_utf8(captured) ? captured : replacement;
}

// "code: N, stdout: ..., stderr: ..."; -1 stands for an end without exit code.
std::string failure_summary(const ProcessOutcome& outcome) {
  return "code: " + std::to_string(outcome.exit_code.value_or(-1)) +
         ", stdout: " + as_text(outcome.output, "unzip error stdout to utf8") +
         ", stderr: " + as_text(outcome.errors, "unzip error stderr to utf8");
}

// What the package would put on disk, from the archiver's technical listing.
struct PackageContents {
  std::vector<std::uint64_t> file_sizes;
  std::uint64_t folders = 0;
};

// Every entry must lie inside the bundle: the installed path is derived from
// the bundle's name, and nothing else may land in the applications folder.
Status check_entry(const std::string& path) {
  const std::string bundle = kProductBundle;
  const bool inside = path == bundle || path.starts_with(bundle + "/");
  bool climbs = false;
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    climbs = climbs || rest.substr(0, slash) == "..";
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (inside && !climbs) return done();
  return fail("the package holds " + quote(path) + " outside " + quote(bundle));
}

// `7z l -slt` prints the archive's own record, a line of dashes, then one
// block of "Key = value" lines per entry, each block starting with "Path".
Result<PackageContents> read_listing(std::string_view listing) {
  PackageContents contents;
  bool in_entries = false;
  bool any = false;
  bool folder = false;
  for (const std::string_view line : split_lines(listing)) {
    if (!in_entries) {
      in_entries = line == "----------";
      continue;
    }
    if (line.starts_with("Path = ")) {
      if (Status inside = check_entry(std::string(line.substr(7))); !inside)
        return fail(inside.error());
      any = true;
      folder = false;
    } else if (line == "Folder = +") {
      folder = true;
      ++contents.folders;
    } else if (line.starts_with("Size = ") && !folder) {
      const std::string_view digits = line.substr(7);
      std::uint64_t size = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), size);
      contents.file_sizes.push_back(size);
    }
  }
  if (!any) return fail("the package does not hold " + quote(kProductBundle));
  return contents;
}

Result<PackageContents> inspect_package(const std::string& archiver, const std::string& zip_path) {
  auto listed = run_tied_process(archiver, {"l", "-slt", as_archiver_path(zip_path)},
                                 ProcessStreams::capture);
  if (!listed) return fail(listed.error());
  if (!listed.value().succeeded()) {
    return fail("the package cannot be read: " + failure_summary(listed.value()));
  }
  return read_listing(listed.value().output);
}

// Room on the volume that holds (or will hold) `folder`.
struct Room {
  std::uint64_t bytes = 0;
  std::uint64_t block = 1;
  std::optional<std::uint64_t> inodes;  // none when the file system does not count them
};

std::optional<Room> room_for(const std::string& folder) {
  std::filesystem::path probe(folder);
  std::error_code error;
  while (!std::filesystem::exists(probe, error) && probe.has_relative_path()) {
    probe = probe.parent_path();
  }
  struct statvfs volume {};
  if (::statvfs(probe.c_str(), &volume) != 0) return std::nullopt;
  Room room;
  room.bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  room.block = volume.f_frsize == 0 ? 1 : volume.f_frsize;
  if (volume.f_files != 0) room.inodes = volume.f_favail;
  return room;
}

// Each file takes whole blocks and each folder at least one.
std::uint64_t bytes_needed(const PackageContents& contents, std::uint64_t block) {
  std::uint64_t needed = contents.folders * block;
  for (const std::uint64_t size : contents.file_sizes) needed += (size + block - 1) / block * block;
  return needed;
}

bool fits(const PackageContents& contents, const Room& room) {
  const std::uint64_t entries = contents.folders + contents.file_sizes.size();
  return bytes_needed(contents, room.block) <= room.bytes &&
         (!room.inodes || entries <= *room.inodes);
}

// What a copy of the bundle takes on its volume.
struct Usage {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

Usage usage_under(const std::string& folder) {
  Usage usage;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(folder, error), end;
       !error && entry != end; entry.increment(error)) {
    struct stat info {};
    if (::lstat(entry->path().c_str(), &info) == 0) {
      usage.bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
      ++usage.entries;
    }
  }
  return usage;
}

// The archiver's own output does not say which failure was a full volume; the
// room left does: less than the part of the package the run did not write
// (whoever else filled the volume meanwhile).
bool ran_out_of_room(const PackageContents& contents, const Room& after, std::uint64_t written) {
  if (after.inodes && *after.inodes == 0) return true;
  const std::uint64_t needed = bytes_needed(contents, after.block);
  return after.bytes < (needed > written ? needed - written : 0);
}

// Where the new copy fits on the folder's volume: beside the earlier copy, for
// the one rename that swaps them; only once the earlier copy is gone; or not.
enum class Fit { beside, instead, none };

Fit fit_in(const AppFolder& place, const PackageContents& contents) {
  const auto room = room_for(place.folder());
  if (!room || fits(contents, *room)) return Fit::beside;
  const Usage earlier = usage_under(place.bundle());
  if (earlier.entries == 0) return Fit::none;
  Room freed = *room;
  freed.bytes += earlier.bytes;
  if (freed.inodes) *freed.inodes += earlier.entries + 1;
  return fits(contents, freed) ? Fit::instead : Fit::none;
}

// One extraction into one folder. Succeeds with nothing, fails with the text
// that goes into the command's summary; `fatal` marks an archiver that could
// not be started, which ends the command at once.
struct Attempt {
  bool succeeded = false;
  bool fatal = false;
  std::string failure;
};

Attempt extract_into(const std::string& archiver, const std::string& zip_path,
                     const AppFolder& place, const PackageContents& contents) {
  switch (fit_in(place, contents)) {
    case Fit::beside: break;
    case Fit::none: return {false, false, os_error_text(ENOSPC)};
    case Fit::instead:
      print_line("no room for two copies in " + quote(place.folder()) +
                 ": the earlier copy goes before unpacking");
      if (Status removed = place.remove_bundle(); !removed)
        print_line("remove applications " + quote(place.bundle()) + " , " + removed.error());
      break;
  }
  const bool folder_existed = fs_exists(place.folder());
  auto undo = [&] {
    place.clear_staging();
    std::error_code ignored;
    if (!folder_existed) std::filesystem::remove(place.folder(), ignored);
  };

  const auto arguments = extract_arguments(zip_path, place.staging());
  print_line("args " + quote_list(arguments));
  auto ran = run_tied_process(archiver, arguments, ProcessStreams::capture);
  if (!ran) {
    undo();
    return {false, true, ran.error()};
  }
  if (ran.value().succeeded()) {
    Status placed = place.put_staged_in_place();
    if (placed) return {true, false, ""};
    undo();
    return {false, false, placed.error()};
  }
  const auto after = room_for(place.folder());
  const bool full = after && ran_out_of_room(contents, *after, usage_under(place.staging()).bytes);
  undo();
  return {false, false, full ? os_error_text(ENOSPC) : failure_summary(ran.value())};
}

}  // namespace

Result<InstallFolders> application_folders() {
  const auto home = home_folder();
  if (!home) return fail("unknown path");
  return InstallFolders{kSystemFolder, path_join({*home, "Applications"})};
}

Result<std::string> install_package(const std::string& zip_path, const InstallFolders& folders,
                                    const std::string& archiver_dir,
                                    const std::string& archiver_name) {
  // The shell reads the executable's folder from /proc/self/exe; it is unknown
  // only when that link is missing.
  if (archiver_dir.empty()) return fail(os_error_text(ENOENT));
  const std::string archiver = path_join({archiver_dir, archiver_name});

  // Nothing is touched before the package is known to hold only the bundle.
  auto contents = inspect_package(archiver, zip_path);
  if (!contents) return fail(contents.error());

  const AppFolder system(folders.system);
  const AppFolder user(folders.user);
  system.recover();
  user.recover();

  const Attempt first = extract_into(archiver, zip_path, system, contents.value());
  if (first.fatal) return fail(first.failure);
  if (first.succeeded) {
    // One copy of the product among the two folders: the user's goes.
    if (Status removed = user.remove_bundle(); !removed)
      print_line("remove applications " + quote(user.bundle()) + " , " + removed.error());
    return system.bundle();
  }
  // A copy in the system folder stays where the user had it: the new copy
  // going to the user's folder is no reason to take it away.
  const Attempt second = extract_into(archiver, zip_path, user, contents.value());
  if (second.fatal) return fail(second.failure);
  if (second.succeeded) return user.bundle();
  return fail("Applications: " + first.failure + ",\n " + second.failure);
}

Result<std::string> install_mac(const std::string& zip_path, const std::string& executable_dir,
                                const std::string& archiver) {
  auto folders = application_folders();
  if (!folders) return fail(folders.error());
  return install_package(zip_path, folders.value(), executable_dir, archiver);
}

}  // namespace installer
