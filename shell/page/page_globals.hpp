#pragma once
#include <string_view>

namespace installer {

// The platform globals every page load sees before its own scripts run.
// The layout (line feeds and indentation) is part of the contract: byte for byte.
inline constexpr std::string_view kPageGlobalsScript =
    "\n"
    "                window.os = \"mac\";\n"
    "                window.byOs = function byOs(win, mac) {\n"
    "                    return mac;\n"
    "                }\n"
    "            ";

}  // namespace installer
