#pragma once
// `get_system_info`: one fresh description of the machine (names, memory,
// processors, volumes, network interfaces, hardware model) as the page's
// SystemInfo record. Reading the system (system_info_linux.cpp) is kept apart
// from writing the record, so the record's form is checked on fixed facts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/result.hpp"

namespace installer {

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

// The model identifier in the hardware profiler's output: the second ":"-piece
// of the first line mentioning "Model Identifier", trimmed; "unknown" when
// there is no such line or it has no colon, or the output is not UTF-8.
std::string model_identifier(std::string_view profiler_output);

// Runs `sh -c "system_profiler SPHardwareDataType SPSecureElementDataType"` and
// reads its output; "unknown" when it cannot be started.
std::string read_model_identifier();

Json disk_kind_json(const DiskKind& kind);

// Six two-digit lower-case hexadecimal numbers joined by ":".
std::string mac_address_text(const MacAddress& address);

// The SystemInfo record of `facts` with `model` as its "name". Fails when a
// mount point is not valid UTF-8, the one thing the record cannot carry.
Result<Json> system_info_json(const SystemFacts& facts, const std::string& model);

// The command: a snapshot, the profiler run, the record.
Result<Json> get_system_info();

}  // namespace installer
