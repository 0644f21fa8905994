/*
 * Gathers memory, processor, disk, network and system facts from /proc, /sys and a few system
 * calls. The reading functions fetch the texts and hand them to parsers that work on text alone,
 * so the parsing can run on any given input. read_system_facts calls the readers one after another
 * and puts their results into one structure. A source that cannot be read leaves its facts empty,
 * zero or at a fallback and does not stop the others.
 */
#include "platform/linux/system_info_linux.hpp"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>

#include "core/text.hpp"
#include "core/whole_file.hpp"
#include "platform/linux/os_release.hpp"

namespace installer::platform {
namespace {

// Accepts a text only when all of it, apart from white space at the ends, is one decimal number in
// range. The trimming matters because the kernel's one-value files end in a line feed: "512\n"
// gives 512, but "512 kB" and an empty text give nothing.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  text = trim_white_space(text);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_number(const std::string& path) {
  const auto text = read_whole_file(path);
  return text ? parse_number<std::uint64_t>(*text) : std::nullopt;
}

// The space-separated fields of a line of /proc/stat or /proc/self/mounts, or
// the non-empty names of a path with '/' as the separator.
std::vector<std::string_view> fields_of(std::string_view line, char separator = ' ') {
  // Runs of separators count as one: "cpu  7 3" gives three fields, and the path "/" gives none.
  // The views point into the given line and live no longer than its text.
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t begin = line.find_first_not_of(separator, at);
    if (begin == std::string_view::npos) break;
    std::size_t end = line.find(separator, begin);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return fields;
}

// "key<tabs>: value" lines, as /proc/meminfo and /proc/cpuinfo write them.
std::pair<std::string_view, std::string_view> key_and_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {trim_white_space(line), {}};
  return {trim_white_space(line.substr(0, colon)), trim_white_space(line.substr(colon + 1))};
}

// Unsigned subtraction would wrap to a huge number if the part exceeded the total; this stops at
// zero.
std::uint64_t saturating_difference(std::uint64_t total, std::uint64_t part) {
  return total > part ? total - part : 0;
}

// What /proc/cpuinfo adds to a processor; a key it lacks leaves its field empty or zero.
struct ProcessorDetails {
  std::string vendor_id;
  std::string brand;
  std::uint64_t frequency_mhz = 0;
};

// Each "processor" line opens an entry and the lines after it fill that entry. The pointer to the
// current entry stays valid while others are added, because a std::map does not move its elements.
std::map<std::uint64_t, ProcessorDetails> processor_details(std::string_view cpuinfo) {
  std::map<std::uint64_t, ProcessorDetails> details;
  ProcessorDetails* current = nullptr;
  for (const std::string_view line : split_lines(cpuinfo)) {
    const auto [key, value] = key_and_value(line);
    if (key == "processor") {
      const auto number = parse_number<std::uint64_t>(value);
      // After a processor line without a usable number, the lines up to the next one are skipped
      // rather than credited to the wrong processor.
      current = number ? &details[*number] : nullptr;
    } else if (current == nullptr) {
      continue;
    } else if (key == "vendor_id") {
      current->vendor_id = value;
    } else if (key == "model name") {
      current->brand = value;
    } else if (key == "cpu MHz") {
      // The current clock ("2096.011"), for when cpufreq states no nominal one.
      current->frequency_mhz =
          parse_number<std::uint64_t>(value.substr(0, value.find('.'))).value_or(0);
    }
  }
  return details;
}

// The busy share of the jiffies in one /proc/stat line after "cpuN": user,
// nice, system, idle, iowait, irq, softirq, steal (guest time is already
// inside user and nice, so the later fields are not added again).
float busy_percent(const std::vector<std::string_view>& counters) {
  // Counters that are missing or unreadable stay zero.
  std::uint64_t fields[8] = {};
  for (std::size_t i = 0; i < std::min<std::size_t>(8, counters.size()); ++i) {
    fields[i] = parse_number<std::uint64_t>(counters[i]).value_or(0);
  }
  std::uint64_t total = 0;
  for (const std::uint64_t field : fields) total += field;
  // Waiting for I/O counts as idle. With user 30, system 10, idle 50 and iowait 10, the total is
  // 100 and idle is 60, so the result is 40.
  const std::uint64_t idle = fields[3] + fields[4];
  if (total == 0) return 0;
  return static_cast<float>(100.0 * static_cast<double>(saturating_difference(total, idle)) /
                            static_cast<double>(total));
}

// The nominal frequency when the cpufreq driver states one (in kHz): the base
// frequency, else the highest; /proc/cpuinfo only has the current one.
std::optional<std::uint64_t> cpufreq_mhz(const std::string& cpu_name) {
  const std::string folder = "/sys/devices/system/cpu/" + cpu_name + "/cpufreq/";
  for (const char* file : {"base_frequency", "cpuinfo_max_freq"}) {
    // The order is the preference: the first file that holds a number wins, and 2100000 kHz
    // becomes 2100 MHz.
    if (const auto khz = read_number(folder + file)) return *khz / 1000;
  }
  return std::nullopt;
}

std::vector<CpuFacts> read_processors() {
  // An unreadable /proc/stat yields no processors; an unreadable /proc/cpuinfo only leaves their
  // details out.
  std::vector<CpuFacts> cpus = parse_processors(read_whole_file("/proc/stat").value_or(""),
                                                read_whole_file("/proc/cpuinfo").value_or(""));
  for (CpuFacts& cpu : cpus) {
    // Replaces the current clock from /proc/cpuinfo only when cpufreq has a figure.
    if (const auto mhz = cpufreq_mhz(cpu.name)) cpu.frequency_mhz = *mhz;
  }
  return cpus;
}

// The sysfs folder of the whole disk behind a mount: the source's device node,
// or the device the mount point sits on (a number with major 0 is no block
// device: overlay, tmpfs, network file systems). A partition's folder lies
// inside its disk's, which holds the queue and removable facts.
std::optional<std::filesystem::path> disk_folder(const MountEntry& mount) {
  struct stat info {};
  dev_t device = 0;
  if (!mount.source.empty() && mount.source.front() == '/' &&
      ::stat(mount.source.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
    device = info.st_rdev;
  } else if (::stat(mount.mount_point.c_str(), &info) == 0 && major(info.st_dev) != 0) {
    device = info.st_dev;
  } else {
    return std::nullopt;
  }
  std::error_code error;
  // The entry is a symbolic link named by device number, such as 8:1. Resolving it gives the real
  // folder, where a partition lies below its disk; the parent of the unresolved link would be
  // /sys/dev/block instead.
  auto folder = std::filesystem::canonical(
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)),
      error);
  if (error) return std::nullopt;
  // Only a partition's folder holds a "partition" file, so a whole disk's folder is kept as it is.
  if (std::filesystem::exists(folder / "partition", error)) folder = folder.parent_path();
  return folder;
}

// Every mounted file system with a capacity, inner mounts first. The kernel's
// own views (proc, sysfs, cgroup, devpts and the like) report none and are not
// volumes.
std::vector<DiskFacts> read_disks() {
  auto table = read_whole_file("/proc/self/mounts");
  if (!table) table = read_whole_file("/proc/mounts");
  std::vector<MountEntry> mounts = parse_mount_table(table.value_or(""));
  list_inner_mounts_first(mounts);
  std::vector<DiskFacts> disks;
  for (MountEntry& mount : mounts) {
    struct statvfs space {};
    // A mount point that cannot be queried is left out along with those without capacity.
    if (::statvfs(mount.mount_point.c_str(), &space) != 0 || space.f_blocks == 0) continue;
    DiskFacts disk;
    // Must run before the entry's strings are moved into the result below, since it needs both the
    // source and the mount point.
    const auto folder = disk_folder(mount);
    disk.kind = disk_kind_from_rotational(
        folder ? read_whole_file(folder->string() + "/queue/rotational") : std::nullopt);
    // An unknown folder or an unreadable file counts as not removable.
    disk.is_removable = folder && read_number(folder->string() + "/removable") == 1u;
    disk.name = std::move(mount.source);
    disk.file_system = std::move(mount.file_system);
    disk.mount_point = std::move(mount.mount_point);
    // Block counts are in units of f_frsize, not f_bsize; the cast makes the product 64 bits wide.
    disk.total_space = static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users, so this can be less than all
    // free space.
    disk.available_space = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    disks.push_back(std::move(disk));
  }
  return disks;
}

// The interfaces of this process's network namespace, as the kernel lists its
// links. Totals come from sysfs (64-bit); the link's own 32-bit counters
// stand in where sysfs has no entry for the interface.
std::vector<NetworkFacts> read_networks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<NetworkFacts> networks;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs also lists an entry for each IP address; the AF_PACKET ones stand for the links
    // and carry the hardware address and counters.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    NetworkFacts network;
    network.interface_name = entry->ifa_name;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // A hardware address of another length is not copied, which keeps the copy within the array.
    if (link->sll_halen == network.mac_address.size()) {
      std::copy_n(link->sll_addr, network.mac_address.size(), network.mac_address.begin());
    }
    const auto* link_counters = static_cast<const rtnl_link_stats*>(entry->ifa_data);
    const std::string folder = "/sys/class/net/" + network.interface_name + "/statistics/";
    // Takes the file name and the matching member of the link's own counters, so both sources of a
    // figure are named together; with neither, the figure is 0.
    const auto counter = [&](const char* file, __u32 rtnl_link_stats::*field) -> std::uint64_t {
      if (const auto value = read_number(folder + file)) return *value;
      return link_counters != nullptr ? link_counters->*field : 0;
    };
    network.total_received = counter("rx_bytes", &rtnl_link_stats::rx_bytes);
    network.total_transmitted = counter("tx_bytes", &rtnl_link_stats::tx_bytes);
    network.total_packets_received = counter("rx_packets", &rtnl_link_stats::rx_packets);
    network.total_packets_transmitted = counter("tx_packets", &rtnl_link_stats::tx_packets);
    network.total_errors_on_received = counter("rx_errors", &rtnl_link_stats::rx_errors);
    network.total_errors_on_transmitted = counter("tx_errors", &rtnl_link_stats::tx_errors);
    networks.push_back(std::move(network));
  }
  return networks;
}

std::optional<std::string> non_empty(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

}  // namespace

// Turns the kibibyte figures into bytes: "MemTotal: 16384 kB" is cut at the space to 16384 and
// becomes 16777216. The map's keys are views into the given text. A key that is absent counts as
// 0.
MemoryFigures parse_meminfo(std::string_view meminfo) {
  std::map<std::string_view, std::uint64_t> kibibytes;
  for (const std::string_view line : split_lines(meminfo)) {
    const auto [key, value] = key_and_value(line);
    const std::string_view number = value.substr(0, value.find(' '));
    if (const auto parsed = parse_number<std::uint64_t>(number)) kibibytes[key] = *parsed;
  }
  const auto bytes = [&](std::string_view key) -> std::uint64_t {
    const auto found = kibibytes.find(key);
    return found == kibibytes.end() ? 0 : found->second * 1024;
  };
  // Without MemAvailable, free memory plus buffers and page cache stands in, as the kernel can
  // reclaim much of those.
  const std::uint64_t available = kibibytes.count("MemAvailable") != 0
                                      ? bytes("MemAvailable")
                                      : bytes("MemFree") + bytes("Buffers") + bytes("Cached");
  MemoryFigures figures;
  figures.total_memory = bytes("MemTotal");
  figures.used_memory = saturating_difference(figures.total_memory, available);
  figures.total_swap = bytes("SwapTotal");
  figures.used_swap = saturating_difference(figures.total_swap, bytes("SwapFree"));
  return figures;
}

// The processors and their order come from the stat text; cpuinfo only adds details, matched by
// processor number and not by position.
std::vector<CpuFacts> parse_processors(std::string_view stat, std::string_view cpuinfo) {
  const auto details = processor_details(cpuinfo);
  std::vector<CpuFacts> cpus;
  for (const std::string_view line : split_lines(stat)) {
    // "cpu" alone is the sum over all processors.
    std::vector<std::string_view> fields = fields_of(line);
    // The length test drops the bare "cpu" line, and the prefix test drops lines such as "intr" or
    // "ctxt".
    if (fields.empty() || fields[0].size() < 4 || fields[0].substr(0, 3) != "cpu") continue;
    const auto number = parse_number<std::uint64_t>(fields[0].substr(3));
    if (!number) continue;
    CpuFacts cpu;
    cpu.name = std::string(fields[0]);
    // busy_percent expects the user counter at index 0, so the name has to go first.
    fields.erase(fields.begin());
    cpu.usage_percent = busy_percent(fields);
    if (const auto found = details.find(*number); found != details.end()) {
      cpu.vendor_id = found->second.vendor_id;
      cpu.brand = found->second.brand;
      cpu.frequency_mhz = found->second.frequency_mhz;
    }
    cpus.push_back(std::move(cpu));
  }
  return cpus;
}

std::vector<MountEntry> parse_mount_table(std::string_view mounts) {
  // The kernel writes a space in a name as \040: 0, 4 and 0 give 4 * 8 = 32, the space. A
  // backslash without three octal digits after it is kept. Unescaping comes after the line is
  // split, or such a space would cut the field in two.
  const auto unescape = [](std::string_view field) {
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
      if (field[at] == '\\' && field.size() - at >= 4 &&
          std::all_of(field.begin() + at + 1, field.begin() + at + 4,
                      [](char c) { return c >= '0' && c <= '7'; })) {
        text += static_cast<char>(((field[at + 1] - '0') << 6) | ((field[at + 2] - '0') << 3) |
                                  (field[at + 3] - '0'));
        // Skips three of the four characters; the loop's own step takes the last.
        at += 3;
      } else {
        text += field[at];
      }
    }
    return text;
  };
  std::vector<MountEntry> entries;
  for (const std::string_view line : split_lines(mounts)) {
    const std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() < 3) continue;
    entries.push_back({unescape(fields[0]), unescape(fields[1]), unescape(fields[2])});
  }
  return entries;
}

// "/mnt/data" has two names, "/mnt" one and "/" none, so they come in that order. The sort is
// stable: mounts of equal depth keep their order in the table.
void list_inner_mounts_first(std::vector<MountEntry>& mounts) {
  // More names in the path is deeper; a mount inside another always has more.
  std::stable_sort(mounts.begin(), mounts.end(), [](const MountEntry& a, const MountEntry& b) {
    return fields_of(a.mount_point, '/').size() > fields_of(b.mount_point, '/').size();
  });
}

// "1\n" gives hdd and "0\n" ssd. Another number is kept with the unknown type, and a text that is
// no number gives -1 there; with no text at all the result is a default DiskKind.
DiskKind disk_kind_from_rotational(const std::optional<std::string>& rotational) {
  if (!rotational) return {};
  const auto value = parse_number<std::int64_t>(*rotational);
  if (value == 1) return {DiskKind::Type::hdd};
  if (value == 0) return {DiskKind::Type::ssd};
  return {DiskKind::Type::unknown, value.value_or(-1)};
}

SystemFacts read_system_facts() {
  SystemFacts facts;
  const MemoryFigures memory = parse_meminfo(read_whole_file("/proc/meminfo").value_or(""));
  facts.total_memory = memory.total_memory;
  facts.used_memory = memory.used_memory;
  facts.total_swap = memory.total_swap;
  facts.used_swap = memory.used_swap;
  facts.cpus = read_processors();
  utsname names{};
  // If uname fails, the host name and kernel version stay unset.
  if (::uname(&names) == 0) {
    facts.hostname = non_empty(names.nodename);
    facts.kernel_version = non_empty(names.release);
  }
  facts.os_version = os_release_version();
  facts.disks = read_disks();
  facts.networks = read_networks();
  return facts;
}

}  // namespace installer::platform
