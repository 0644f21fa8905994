#pragma once
// The machine's identity: the hardware UUID (`machine_uid`) and the machine
// code an installed copy of the product keeps in its own configuration
// (`get_app_machine_code`). Neither keeps anything between calls.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace installer {

// The lower-cased value of the first "IOPlatformUUID" line of the I/O
// registry's answer that carries an "="; the exact no-match text otherwise.
Result<std::string> platform_uuid(std::string_view registry_output);

// Asks `ioreg -rd1 -c IOPlatformExpertDevice`; the system's text when it
// cannot be started.
Result<std::string> machine_uid();

// "machineCode" of the product's config.json when it is a string; every
// failure on the way is std::nullopt.
std::optional<std::string> get_app_machine_code();

}  // namespace installer
