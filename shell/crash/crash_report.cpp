#include "shell/crash/crash_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/path.hpp"
#include "platform/proxy_resolver.hpp"
#include "services/diagnostics.hpp"
#include "services/machine_id.hpp"
#include "services/system_info.hpp"
#include "shell/crash/crash_watcher.hpp"
#include "shell/facilities/http_client.hpp"

namespace installer {
namespace {

constexpr const char* kCrashHeader = "running the application failed";
constexpr const char* kComposedMessage = "unknown panic";
constexpr long kReportTimeLimitMs = 3000;

// Set once, before the watcher starts, and only read after.
std::string* report_url = nullptr;

// The first failure of the process is the one reported.
std::atomic<bool> report_claimed{false};
thread_local bool reporting_here = false;

// Whether this thread reports its failure. A thread that fails again while it
// reports (the abort that follows a panic's report, a fault in the hook) ends
// the process at once; one that fails while another reports waits for that
// report, which ends the process. Safe in a signal handler.
bool claim_the_report() {
  if (reporting_here) return false;
  if (report_claimed.exchange(true)) {
    for (;;) pause();
  }
  reporting_here = true;
  return true;
}

std::string crash_text_of(const std::string& message, const std::string& location) {
  return std::string(kCrashHeader) + "\npayload " + message + " \nlocation " + location;
}

std::string position_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

std::int64_t seconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// One POST whose outcome nobody looks at: the process ends either way. It
// goes the way every request of the host goes, proxies and sign-ins included.
void post_report(const std::string& url, const std::string& body) {
  (void)http_fetch(HttpRequest{.method = "POST",
                               .url = url,
                               .headers = {{"Content-Type", "application/json"}},
                               .body = body,
                               .time_limit_ms = kReportTimeLimitMs,
                               .os_proxies = &platform::system_proxies_for});
}

std::string signal_payload(const platform::FatalSignal& signal) {
  std::string payload = platform::signal_name(signal.number);
  if (signal.has_address) {
    char address[32];
    std::snprintf(address, sizeof address, " at 0x%llx",
                  static_cast<unsigned long long>(signal.address));
    payload += address;
  }
  return payload;
}

// In the watcher, while the failing process waits.
void report_note(pid_t process, const CrashNote& note) {
  try {
    if (note.kind == CrashNote::Kind::panic) {
      return send_crash_report(std::string(note.text, note.text_size));
    }
    const std::string location = platform::fault_location(process, note.signal);
    print_line("panic hook panicked at " + location + ": " + signal_payload(note.signal));
    send_crash_report(crash_text(note.signal, location));
  } catch (...) {
    // Anything that goes wrong while reporting ends the report.
  }
}

void on_panic(const PanicInfo& info) {
  print_line("panic hook panicked at " + position_text(info.where) + ": " +
             std::string(info.message));
  if (!claim_the_report()) return;
  CrashNote note;
  const std::string text = crash_text(info);
  note.text_size = static_cast<std::uint32_t>(std::min(text.size(), sizeof note.text));
  std::memcpy(note.text, text.data(), note.text_size);
  hand_to_crash_watcher(note);
}

void on_fatal_signal(const platform::FatalSignal& signal) {
  if (!claim_the_report()) return;
  CrashNote note;
  note.kind = CrashNote::Kind::fatal_signal;
  note.signal = signal;
  hand_to_crash_watcher(note);
}

}  // namespace

std::string crash_text(const PanicInfo& info) {
  return crash_text_of(info.message_is_fixed ? std::string(info.message) : kComposedMessage,
                       position_text(info.where));
}

std::string crash_text(const platform::FatalSignal& signal, const std::string& location) {
  return crash_text_of(signal_payload(signal), location);
}

std::string machine_text(std::int64_t seconds_since_epoch, const Json& system_info) {
  // nlohmann::json keeps object members sorted by key, at every depth.
  const nlohmann::json sorted = nlohmann::json::parse(json_text(system_info));
  return "[" + std::to_string(seconds_since_epoch) + "] SYSTEM INFO \n\n" +
         sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string crash_report_body(const std::string& content, const std::string& file,
                              const std::string& user) {
  Json report = Json::object();
  report["attachment"] = "[]";
  report["content"] = content;
  report["event"] = "installer";
  report["file"] = file;
  report["os"] = "mac";
  report["product"] = "Brindle Tune Forge";
  report["user"] = user;
  report["version"] = "2.8.5";
  return json_text(report);
}

void send_crash_report(const std::string& content) {
  const std::int64_t now = seconds_since_epoch();
  const auto system_info = get_system_info();
  if (!system_info) return;
  const std::string file = machine_text(now, system_info.value());
  const auto machine = machine_uid();
  post_report(*report_url,
              crash_report_body(content, file, machine ? machine.value() : kUnknownMachine));
}

void start_crash_reporter(const std::string& feedback_server) {
  report_url = new std::string(without_trailing_slashes(feedback_server) + "/feedback/software");
  if (!start_crash_watcher(report_note)) print_line("crash reports are off: no watcher process");
}

void install_crash_hook() {
  set_panic_handler(on_panic);
  platform::catch_fatal_signals(on_fatal_signal);
}

}  // namespace installer
