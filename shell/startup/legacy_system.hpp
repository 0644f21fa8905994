#pragma once
#include <optional>
#include <string>

namespace installer {

inline constexpr const char* kLegacyWarningTitle = "WARNING";
inline constexpr const char* kLegacyWarningText =
    "The system version is too low, please upgrade the system.";

// True for a version string of the 10.x line: present, at least two bytes,
// and the first two bytes are "10".
bool is_legacy_system(const std::optional<std::string>& version);

}  // namespace installer
