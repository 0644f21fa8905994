#pragma once
// The crash hook: before the process ends on an unrecoverable failure, the
// feedback server learns what failed, where in the native code, and on what
// machine. The report is built only from what the hook can gather itself; it
// waits at most a few seconds for the server and ignores its answer.

#include <cstdint>
#include <string>

#include "shell/bridge.hpp"
#include "shell/panic.hpp"

namespace installer {

// Sent in "user" when the machine identifier cannot be had.
inline constexpr const char* kUnknownMachine = "0000-0000-0000-0000";

// The three lines of "content": a header, the message (fixed messages only)
// and the source position as FILE:LINE:COLUMN.
std::string crash_text(const PanicInfo& info);

// "[SECONDS] SYSTEM INFO ", two line feeds, and the machine description as
// compact JSON with every object's members in alphabetical order.
std::string machine_text(std::int64_t seconds_since_epoch, const Json& system_info);

// The report body: eight string members in alphabetical order.
std::string crash_report_body(const std::string& content, const std::string& file,
                              const std::string& user);

// Installs the hook for the rest of the process's life; reports go to
// FEEDBACK_SERVER/feedback/software.
void install_crash_hook(const std::string& feedback_server);

}  // namespace installer
