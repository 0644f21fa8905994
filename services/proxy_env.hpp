#pragma once
// Environment look-ups the page makes (for example for proxy settings).

#include <optional>
#include <string>

namespace installer {

// The variable's value when it is set and valid UTF-8 ("" when set but empty);
// std::nullopt when it is unset, its value is not valid UTF-8, or the name cannot
// be a variable's (empty, or containing '=' or NUL).
std::optional<std::string> get_env(const std::string& name);

// The variable's value as this process's environment holds it, any bytes;
// std::nullopt when it is unset.
std::optional<std::string> process_environment(const std::string& name);

}  // namespace installer
