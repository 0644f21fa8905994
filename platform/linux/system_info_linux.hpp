#pragma once
// Where the system facts come from on Linux: the kernel's text files under
// /proc and /sys, statvfs, getifaddrs and uname. The text files are read by
// pure parsers so that their rules can be checked on fixtures.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.hpp"

namespace installer::platform {

struct MemoryFigures {
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t used_swap = 0;
};

// /proc/meminfo in bytes. Memory in use is what the kernel could not hand to a
// new program (MemAvailable; older kernels: free + buffers + page cache).
MemoryFigures parse_meminfo(std::string_view meminfo);

// One processor per "cpuN" line of /proc/stat (the online ones), with vendor,
// brand and frequency from the "processor : N" block of /proc/cpuinfo. Usage is
// the busy share of the time counted since boot: one snapshot has no earlier
// sample to take a difference against.
std::vector<CpuFacts> parse_processors(std::string_view stat, std::string_view cpuinfo);

struct MountEntry {
  std::string source;
  std::string mount_point;
  std::string file_system;
};

// The lines of /proc/self/mounts, in order, with the kernel's octal escapes
// ("\040" for a space) undone.
std::vector<MountEntry> parse_mount_table(std::string_view mounts);

// The mount table's order puts "/" first, but whoever looks for the volume
// holding a folder takes the first whose mount point begins the folder's path:
// a volume mounted inside another must come before it. Deeper mount points go
// first; mounts of the same depth keep their order.
void list_inner_mounts_first(std::vector<MountEntry>& mounts);

// The kind a block device's queue/rotational file states; std::nullopt when
// there is no such file (no block device behind the volume).
DiskKind disk_kind_from_rotational(const std::optional<std::string>& rotational);

}  // namespace installer::platform
