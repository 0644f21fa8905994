/*
 * Turns one reading of the machine, plus the model name found in the hardware profiler's output,
 * into a JSON record. get_system_info gathers both inputs and system_info_json assembles the
 * record from small helpers, one for each kind of part. Text that is not valid UTF-8 is repaired
 * on the way in, except mount points, which make the whole record fail. A model that cannot be
 * found becomes a fixed word and does not cause a failure.
 */
#include "services/system_info.hpp"

#include <charconv>

#include "core/text.hpp"
#include "services/process.hpp"

namespace installer {

using platform::CpuFacts;
using platform::DiskFacts;
using platform::DiskKind;
using platform::MacAddress;
using platform::NetworkFacts;
using platform::SystemFacts;

namespace {

constexpr const char* kUnknownModel = "unknown";

// A missing value becomes JSON null, which keeps it distinct from a value that is set but empty.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(replace_invalid_utf8(*text)) : Json(nullptr);
}

// A 32-bit figure written with the digits a float needs (12.5, not the
// 12.50000011920929 its double widening would print).
Json float_number(float value) {
  char digits[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same float.
  // Parsing that text as a double gives the double nearest to it: 0.1f becomes 0.1, where a plain
  // cast gives 0.10000000149011612. No NUL is written, so written.ptr marks the end.
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  double widened = 0;
  std::from_chars(digits, written.ptr, widened);
  return Json(widened);
}

Json cpu_json(const CpuFacts& cpu) {
  Json record = Json::object();
  record["name"] = replace_invalid_utf8(cpu.name);
  record["frequency"] = cpu.frequency_mhz;
  record["cpu_usage"] = float_number(cpu.usage_percent);
  record["vendor_id"] = replace_invalid_utf8(cpu.vendor_id);
  record["brand"] = replace_invalid_utf8(cpu.brand);
  return record;
}

Json disk_json(const DiskFacts& disk) {
  Json record = Json::object();
  record["kind"] = disk_kind_json(disk.kind);
  record["name"] = replace_invalid_utf8(disk.name);
  record["file_system"] = replace_invalid_utf8(disk.file_system);
  // Stored unrepaired: the caller must already have checked that it is valid UTF-8, as
  // system_info_json does.
  record["mount_point"] = disk.mount_point;
  record["total_space"] = disk.total_space;
  record["available_space"] = disk.available_space;
  record["is_removable"] = disk.is_removable;
  return record;
}

Json network_json(const NetworkFacts& network) {
  Json record = Json::object();
  record["interface_name"] = replace_invalid_utf8(network.interface_name);
  // The fields without "total_" are fixed at zero, since a single snapshot has no earlier reading
  // to subtract. The totals carry the real counters.
  record["received"] = 0u;
  record["total_received"] = network.total_received;
  record["transmitted"] = 0u;
  record["total_transmitted"] = network.total_transmitted;
  record["packets_received"] = 0u;
  record["total_packets_received"] = network.total_packets_received;
  record["packets_transmitted"] = 0u;
  record["total_packets_transmitted"] = network.total_packets_transmitted;
  record["errors_on_received"] = 0u;
  record["total_errors_on_received"] = network.total_errors_on_received;
  record["errors_on_transmitted"] = 0u;
  record["total_errors_on_transmitted"] = network.total_errors_on_transmitted;
  Json octets = Json::array();
  for (const std::uint8_t octet : network.mac_address) octets.push_back(octet);
  record["mac_address"] = std::move(octets);
  record["mac_address_str"] = mac_address_text(network.mac_address);
  return record;
}

}  // namespace

std::string model_identifier(std::string_view profiler_output) {
  // The whole output is checked, so one bad byte on an unrelated line also gives "unknown".
  if (!is_valid_utf8(profiler_output)) return kUnknownModel;
  for (const std::string_view line : split_lines(profiler_output)) {
    if (line.find("Model Identifier") == std::string_view::npos) continue;
    const std::size_t colon = line.find(':');
    // The first line with the label decides; later lines are not tried even when this one has no
    // colon.
    if (colon == std::string_view::npos) return kUnknownModel;
    const std::string_view rest = line.substr(colon + 1);
    // "Model Identifier: Mac14,2" leaves " Mac14,2", trimmed to "Mac14,2". A second colon would
    // end the value, and nothing after the first colon gives an empty string, not "unknown".
    return std::string(trim_white_space(rest.substr(0, rest.find(':'))));
  }
  return kUnknownModel;
}

std::string read_model_identifier() {
  const auto run =
      run_process("sh", {"-c", "system_profiler SPHardwareDataType SPSecureElementDataType"},
                  ProcessStreams::capture);
  // Output that lacks the label, for example from a profiler that failed under the shell, also
  // ends as "unknown" through model_identifier.
  return run ? model_identifier(run.value().output) : kUnknownModel;
}

// The two known kinds are plain strings, any other is an object holding its code, such as
// {"Unknown": 7}, so a reader must handle both forms.
Json disk_kind_json(const DiskKind& kind) {
  switch (kind.type) {
    case DiskKind::Type::hdd: return "HDD";
    case DiskKind::Type::ssd: return "SSD";
    case DiskKind::Type::unknown: break;
  }
  Json unknown = Json::object();
  unknown["Unknown"] = kind.code;
  return unknown;
}

std::string mac_address_text(const MacAddress& address) {
  std::string text;
  for (const std::uint8_t octet : address) {
    if (!text.empty()) text += ':';
    text += hex_digit(octet >> 4);
    // The whole octet is passed, so this relies on hex_digit using only the low four bits: 0x3c
    // gives '3' and then 'c'.
    text += hex_digit(octet);
  }
  return text;
}

// The model is passed in so that this function runs no process and depends on its arguments alone.
Result<Json> system_info_json(const platform::SystemFacts& facts, const std::string& model) {
  Json record = Json::object();
  record["hostname"] = optional_text(facts.hostname);
  record["kernel_version"] = optional_text(facts.kernel_version);
  record["os_version"] = optional_text(facts.os_version);
  record["name"] = replace_invalid_utf8(model);
  record["total_memory"] = facts.total_memory;
  record["used_memory"] = facts.used_memory;
  record["total_swap"] = facts.total_swap;
  record["used_swap"] = facts.used_swap;
  Json cpus = Json::array();
  for (const CpuFacts& cpu : facts.cpus) cpus.push_back(cpu_json(cpu));
  record["cpus"] = std::move(cpus);
  record["cpu_count"] = static_cast<std::uint64_t>(facts.cpus.size());
  Json disks = Json::array();
  for (const DiskFacts& disk : facts.disks) {
    // A mount point is a path the page matches against: replacing bytes
    // would name a different folder, so the record is refused instead.
    if (!is_valid_utf8(disk.mount_point)) return fail("path contains invalid UTF-8 characters");
    // Must stay after the check above, because disk_json copies the mount point as it is.
    disks.push_back(disk_json(disk));
  }
  record["disks"] = std::move(disks);
  Json networks = Json::array();
  for (const NetworkFacts& network : facts.networks) networks.push_back(network_json(network));
  record["networks"] = std::move(networks);
  return record;
}

Result<Json> get_system_info() {
  const SystemFacts facts = platform::read_system_facts();
  // The profiler runs on each call, before the mount points are checked, so a refused record costs
  // the same run.
  return system_info_json(facts, read_model_identifier());
}

}  // namespace installer
