#pragma once
// How the package's entries are shared among archivers that unpack it side by
// side into one folder, each given its part through a list file.
//
// The archiver's list file names entries literally once wildcards are off
// (`-spd`), `[` included, but it trims the blanks at the end of a line, cannot
// hold a line break, and quietly extracts nothing for a name that matches no
// entry; a listed folder brings everything below it along. So the parts hold
// plain files only, and a package with a name a list file cannot carry is
// unpacked by one archiver.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// One entry of the package, as the archiver's listing describes it.
struct PackageEntry {
  std::string path;
  std::uint64_t size = 0;  // unpacked
  bool folder = false;
  bool link = false;
};

// Below this many unpacked bytes per archiver another one costs more to start
// than it saves.
inline constexpr std::uint64_t kBytesPerArchiver = 4 << 20;

struct UnpackPlan {
  // The names of the plain files each archiver unpacks: disjoint, balanced by
  // unpacked size, a path named twice in the package in one part. Empty when
  // one archiver unpacks the whole package.
  std::vector<std::vector<std::string>> parts;
  // The folders and links, for one more run once every part is in. A
  // folder's mode and time are then set after its last file, as one archiver
  // sets them; the archiver refuses a link whose target passes through a link
  // already on disk, so the links come in the package's order, as one
  // archiver makes them, whatever the parts did first.
  std::vector<std::string> rest;
};

// Whether a list file names `path` exactly.
bool listable(std::string_view path);

// Parts for at most `archivers` archivers, fewer when the package is small.
UnpackPlan plan_unpack(const std::vector<PackageEntry>& entries, unsigned archivers);

// A list file's text: one name a line.
std::string list_file_text(const std::vector<std::string>& names);

}  // namespace installer
