#pragma once
// Whether this launch may be driven from outside: only the window tests allow
// it, to drive the real executable through WebDriver. Without it, no door the
// web engine has for a remote driver or inspector is open.

#include <cstdlib>
#include <string_view>

namespace installer::linux_shell {

inline constexpr const char* kAutomationVariable = "INSTALLER_ALLOW_AUTOMATION";

inline bool automation_allowed() {
  const char* value = std::getenv(kAutomationVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// The web engine serves its inspector, without asking anybody, on the address
// either of these names: the remote inspector's own protocol (which WebDriver
// uses to drive the window) and its pages over HTTP.
inline constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER",
                                                      "WEBKIT_INSPECTOR_HTTP_SERVER"};

}  // namespace installer::linux_shell
