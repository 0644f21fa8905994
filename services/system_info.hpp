#pragma once
// `get_system_info`: one fresh description of the machine (names, memory,
// processors, volumes, network interfaces, hardware model) as the page's
// SystemInfo record. Reading the system (the platform layer's
// read_system_facts) is kept apart from writing the record, so the record's
// form is checked on fixed facts.

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/system.hpp"

namespace installer {

// The model identifier in the hardware profiler's output: the second ":"-piece
// of the first line mentioning "Model Identifier", trimmed; "unknown" when
// there is no such line or it has no colon, or the output is not UTF-8.
std::string model_identifier(std::string_view profiler_output);

// Runs `sh -c "system_profiler SPHardwareDataType SPSecureElementDataType"` and
// reads its output; "unknown" when it cannot be started.
std::string read_model_identifier();

Json disk_kind_json(const platform::DiskKind& kind);

// Six two-digit lower-case hexadecimal numbers joined by ":".
std::string mac_address_text(const platform::MacAddress& address);

// The SystemInfo record of `facts` with `model` as its "name". Fails when a
// mount point is not valid UTF-8, the one thing the record cannot carry.
Result<Json> system_info_json(const platform::SystemFacts& facts, const std::string& model);

// The command: a snapshot, the profiler run, the record.
Result<Json> get_system_info();

}  // namespace installer
