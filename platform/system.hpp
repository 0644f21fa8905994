#pragma once
// What the native services need from the operating system beyond POSIX. Each
// platform folder (platform/<name>/, the one CMake's INSTALLER_PLATFORM names)
// defines every function declared here; nothing else in the host reads
// platform-specific system files.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace installer::platform {

// How a volume's device stores data. `code` is the value the system gave when
// it names neither kind, or -1 when it gave none.
struct DiskKind {
  enum class Type { hdd, ssd, unknown };
  Type type = Type::unknown;
  std::int64_t code = -1;
};

using MacAddress = std::array<std::uint8_t, 6>;

struct CpuFacts {
  std::string name;
  std::uint64_t frequency_mhz = 0;
  float usage_percent = 0;
  std::string vendor_id;
  std::string brand;
};

// Names are the system's bytes; the record makes them valid UTF-8, except the
// mount point, which must already be.
struct DiskFacts {
  DiskKind kind;
  std::string name;
  std::string file_system;
  std::string mount_point;
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;
  bool is_removable = false;
};

// A network interface measured once: with no earlier measurement, every
// "since the previous measurement" figure of the record is 0.
struct NetworkFacts {
  std::string interface_name;
  std::uint64_t total_received = 0;
  std::uint64_t total_transmitted = 0;
  std::uint64_t total_packets_received = 0;
  std::uint64_t total_packets_transmitted = 0;
  std::uint64_t total_errors_on_received = 0;
  std::uint64_t total_errors_on_transmitted = 0;
  MacAddress mac_address{};
};

struct SystemFacts {
  std::optional<std::string> hostname;
  std::optional<std::string> kernel_version;
  std::optional<std::string> os_version;
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t used_swap = 0;
  std::vector<CpuFacts> cpus;
  std::vector<DiskFacts> disks;
  std::vector<NetworkFacts> networks;
};

// A fresh snapshot of the running system, in the order the record lists it.
SystemFacts read_system_facts();

// The operating system's product version, when it has one.
std::optional<std::string> os_version();

// The current user's application-support folder; std::nullopt when neither
// the environment nor the user database says where the user's home is.
std::optional<std::string> user_application_support_dir();

}  // namespace installer::platform
