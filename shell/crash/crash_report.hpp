#pragma once
// The crash hook: before the process ends on an unrecoverable failure (a
// panic, an uncaught exception or a fatal signal), the feedback server learns
// what failed, where in the native code, and on what machine; once per
// process. The report is built only from what the hook can gather itself; it
// waits at most a few seconds for the server and ignores its answer.

#include <cstdint>
#include <string>

#include "platform/fatal_signals.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/crash/panic.hpp"

namespace installer {

// Sent in "user" when the machine identifier cannot be had.
inline constexpr const char* kUnknownMachine = "0000-0000-0000-0000";

// The three lines of "content": a header, the message (fixed messages only)
// and the source position as FILE:LINE:COLUMN.
std::string crash_text(const PanicInfo& info);
// For a fatal signal: its name and the faulting address ("SIGSEGV at 0x10"),
// and where it happened as platform::fault_location tells.
std::string crash_text(const platform::FatalSignal& signal, const std::string& location);

// "[SECONDS] SYSTEM INFO ", two line feeds, and the machine description as
// compact JSON with every object's members in alphabetical order.
std::string machine_text(std::int64_t seconds_since_epoch, const Json& system_info);

// The report body: eight string members in alphabetical order.
std::string crash_report_body(const std::string& content, const std::string& file,
                              const std::string& user);

// Sends the report of a failure whose crash text is `content`, and waits for
// the server at most a few seconds. Nothing is sent when the machine cannot be
// described.
void send_crash_report(const std::string& content);

// Starts the process that sends the report of a crash (shell/crash_watcher);
// reports go to FEEDBACK_SERVER/feedback/software. Called at launch, while the
// process has one thread.
void start_crash_reporter(const std::string& feedback_server);

// From here on, for the rest of the process's life, the first panic, uncaught
// exception or fatal signal is reported. Called before the web engine starts.
void install_crash_hook();

}  // namespace installer
