#pragma once
// Environment look-ups the page makes (for example for proxy settings).

#include <optional>
#include <string>
#include <string_view>

namespace installer {

// The variable's value when it is set and valid UTF-8 ("" when set but empty);
// std::nullopt when it is unset, its value is not valid UTF-8, or the name cannot
// be a variable's (empty, or containing '=' or NUL).
std::optional<std::string> get_env(const std::string& name);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace installer
