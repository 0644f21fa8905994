#include "services/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/home_folder.hpp"
#include "core/os_error.hpp"
#include "core/path.hpp"
#include "core/text.hpp"
#include "services/app_folder.hpp"
#include "services/diagnostics.hpp"
#include "services/folder_lock.hpp"
#include "services/launch_fs.hpp"
#include "services/process.hpp"
#include "services/unpack_plan.hpp"

namespace installer {
namespace {

constexpr const char* kSystemFolder = "/Applications";
// Archivers side by side at most, one a core below that.
constexpr unsigned kMostArchivers = 8;

// The archiver reads an argument that begins with "-" as a switch and one that
// begins with "@" as a list of names; "./" in front keeps it the same path.
std::string as_archiver_path(const std::string& path) {
  if (path.starts_with('-') || path.starts_with('@')) return "./" + path;
  return path;
}

// Without it the archiver expands "*" and "?" in the package's own name, and
// in the names of the list files, and would open every file that matches.
constexpr const char* kNamesAsWritten = "-spd";

std::vector<std::string> extract_arguments(const std::string& zip_path, const std::string& folder) {
  return {"x", "-y", as_archiver_path(zip_path), "-o" + folder, kNamesAsWritten};
}

// The same for the entries the list files name (`-i@`), less those of the
// lists `excluded` (`-x@`): list files read as UTF-8.
std::vector<std::string> listed_extract_arguments(const std::string& zip_path,
                                                  const std::string& folder,
                                                  const std::string& included,
                                                  const std::vector<std::string>& excluded) {
  auto arguments = extract_arguments(zip_path, folder);
  arguments.insert(arguments.end(), {"-scsUTF-8", "-i@" + included});
  for (const std::string& list : excluded) arguments.push_back("-x@" + list);
  return arguments;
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
  std::vector<PackageEntry> entries;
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

// "Attributes = A lrwxrwxrwx": the entry's Unix mode, where the package
// records one, ends the line.
bool is_link(std::string_view attributes) {
  const std::string_view mode = attributes.substr(attributes.rfind(' ') + 1);
  return mode.size() == 10 && mode.front() == 'l';
}

// `7z l -slt` prints the archive's own record, a line of dashes, then one
// block of "Key = value" lines per entry, each block starting with "Path".
Result<PackageContents> read_listing(std::string_view listing) {
  PackageContents contents;
  bool in_entries = false;
  for (const std::string_view line : split_lines(listing)) {
    if (!in_entries) {
      in_entries = line == "----------";
      continue;
    }
    if (line.starts_with("Path = ")) {
      std::string path(line.substr(7));
      if (Status inside = check_entry(path); !inside) return fail(inside.error());
      contents.entries.push_back({std::move(path), 0, false, false});
    } else if (contents.entries.empty()) {
      continue;
    } else if (line == "Folder = +") {
      contents.entries.back().folder = true;
    } else if (line.starts_with("Attributes = ")) {
      contents.entries.back().link = is_link(line);
    } else if (line.starts_with("Size = ")) {
      const std::string_view digits = line.substr(7);
      std::from_chars(digits.data(), digits.data() + digits.size(), contents.entries.back().size);
    }
  }
  if (contents.entries.empty()) return fail("the package does not hold " + quote(kProductBundle));
  return contents;
}

Result<PackageContents> inspect_package(const std::string& archiver, const std::string& zip_path) {
  auto listed =
      run_tied_process(archiver, {"l", "-slt", as_archiver_path(zip_path), kNamesAsWritten},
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
  std::uint64_t needed = 0;
  for (const PackageEntry& entry : contents.entries)
    needed += entry.folder ? block : (entry.size + block - 1) / block * block;
  return needed;
}

bool fits(const PackageContents& contents, const Room& room) {
  return bytes_needed(contents, room.block) <= room.bytes &&
         (!room.inodes || contents.entries.size() <= *room.inodes);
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

// How the archivers ended: none when every run succeeded, else the outcome
// of the first that failed; an error when one could not be started.
using Unpacked = Result<std::optional<ProcessOutcome>>;

Unpacked outcome_of(Result<TiedRuns> runs) {
  if (!runs) return fail(runs.error());
  const auto& failed = runs.value().first_failure;
  if (!failed) return std::optional<ProcessOutcome>();
  return std::optional(std::move(runs.value().outcomes[*failed]));
}

// Runs the archiver once per argument list, side by side, each announced by
// its "args" line.
Unpacked run_archivers(const std::string& archiver,
                       const std::vector<std::vector<std::string>>& argument_lists) {
  for (const auto& arguments : argument_lists) print_line("args " + quote_list(arguments));
  return outcome_of(run_tied_processes(archiver, argument_lists));
}

// A list file for the archiver, written whole.
Status write_list(const std::string& path, const std::vector<std::string>& names) {
  FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.is_open()) return fail(os_error_text(errno));
  int error = write_all(out.get(), list_file_text(names));
  if (const int closed = out.close(); error == 0) error = closed;
  if (error != 0) return fail(os_error_text(error));
  return done();
}

// The first entry that is not on disk below `folder`.
std::optional<std::string> missing_entry(const PackageContents& contents,
                                         const std::string& folder) {
  for (const PackageEntry& entry : contents.entries) {
    struct stat info {};
    if (::lstat(path_join({folder, entry.path}).c_str(), &info) != 0) return entry.path;
  }
  return std::nullopt;
}

// The list files of a plan, beside the bundle in the staging folder, so that
// they go with it.
struct ListFiles {
  std::vector<std::string> parts;
  std::optional<std::string> rest;  // none when the package lists no folder or link
};

// None when they cannot be written there.
std::optional<ListFiles> write_lists(const std::string& staging, const UnpackPlan& plan) {
  std::error_code error;
  std::filesystem::create_directories(staging, error);
  if (error) return std::nullopt;
  ListFiles lists;
  for (std::size_t part = 0; part < plan.parts.size(); ++part) {
    lists.parts.push_back(path_join({staging, "part-" + std::to_string(part + 1) + ".list"}));
    if (!write_list(lists.parts.back(), plan.parts[part])) return std::nullopt;
  }
  if (!plan.rest.empty()) {
    lists.rest = path_join({staging, "rest.list"});
    if (!write_list(*lists.rest, plan.rest)) return std::nullopt;
  }
  return lists;
}

// One archiver per part side by side, then one for the folders and links (a
// listed folder brings what lies below it along: the parts' files are left
// out).
Unpacked unpack_in_parts(const std::string& archiver, const std::string& zip_path,
                         const std::string& staging, const ListFiles& lists) {
  std::vector<std::vector<std::string>> argument_lists;
  for (const std::string& list : lists.parts)
    argument_lists.push_back(listed_extract_arguments(zip_path, staging, list, {}));
  auto unpacked = run_archivers(archiver, argument_lists);
  if (!unpacked || unpacked.value() || !lists.rest) return unpacked;
  return run_archivers(archiver,
                       {listed_extract_arguments(zip_path, staging, *lists.rest, lists.parts)});
}

// Side by side where the plan splits the package and its lists can be
// written, else with one archiver; also with one when the archivers side by
// side left an entry out (read a listed name as another), which would
// otherwise go unnoticed: an archiver given a name that matches nothing
// succeeds.
Unpacked unpack(const std::string& archiver, const std::string& zip_path,
                const std::string& staging, const PackageContents& contents) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const UnpackPlan plan = plan_unpack(contents.entries, std::min(cores, kMostArchivers));
  const auto lists = plan.parts.empty() ? std::nullopt : write_lists(staging, plan);
  if (lists) {
    auto unpacked = unpack_in_parts(archiver, zip_path, staging, *lists);
    if (!unpacked || unpacked.value()) return unpacked;
    const auto missing = missing_entry(contents, staging);
    if (!missing) return unpacked;
    print_line("the archivers left out " + quote(*missing) + ": unpacking again with one");
  }
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
  return run_archivers(archiver, {extract_arguments(zip_path, staging)});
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
  // A folder made for this attempt goes with its lock.
  auto undo = [&] { place.clear_staging(); };

  auto unpacked = unpack(archiver, zip_path, place.staging(), contents);
  if (!unpacked) {
    undo();
    return {false, true, unpacked.error()};
  }
  if (!unpacked.value()) {
    Status placed = place.put_staged_in_place();
    if (placed) return {true, false, ""};
    undo();
    return {false, false, placed.error()};
  }
  const auto after = room_for(place.folder());
  const bool full = after && ran_out_of_room(contents, *after, usage_under(place.staging()).bytes);
  undo();
  return {false, false, full ? os_error_text(ENOSPC) : failure_summary(*unpacked.value())};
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

  // Both folders are taken in one order by every installation, so two never
  // wait for each other.
  auto system_lock = FolderLock::take(folders.system, folders.lock_patience);
  if (!system_lock) return fail(system_lock.error());
  auto user_lock = FolderLock::take(folders.user, folders.lock_patience);
  if (!user_lock) return fail(user_lock.error());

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

void recover_application_folders() {
  const auto folders = application_folders();
  if (!folders) return;
  for (const std::string& folder : {folders.value().system, folders.value().user}) {
    if (!fs_exists(folder)) continue;
    if (auto lock = FolderLock::take(folder, std::chrono::milliseconds(0)))
      AppFolder(folder).recover();
  }
}

Result<std::string> install_mac(const std::string& zip_path, const std::string& executable_dir,
                                const std::string& archiver) {
  static std::atomic<bool> running = false;
  if (running.exchange(true)) return fail(kInstallationRunning);
  struct Ended {
    ~Ended() { running = false; }
  } ended;
  auto folders = application_folders();
  if (!folders) return fail(folders.error());
  return install_package(zip_path, folders.value(), executable_dir, archiver);
}

}  // namespace installer
