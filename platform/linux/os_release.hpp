#pragma once
// The operating system's product version as os-release(5) states it.

#include <optional>
#include <string>
#include <string_view>

namespace installer::platform {

// The value of `key` in os-release text: the last assignment wins, quotes and
// backslash escapes are undone; std::nullopt when absent or empty.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

// VERSION_ID of /etc/os-release, or of /usr/lib/os-release when the first
// does not exist (the file's own rule); std::nullopt when neither says.
std::optional<std::string> os_release_version();

}  // namespace installer::platform
