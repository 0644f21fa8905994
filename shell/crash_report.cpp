/*
 * Builds and sends the crash report from inside the failing process. install_crash_hook stores the
 * report address and registers crash_hook as the panic handler; on a panic crash_hook runs
 * report_crash, which gathers the crash text, the machine description and the machine identifier,
 * joins them in crash_report_body and posts the result with curl. The order in install_crash_hook
 * matters, because the hook reads report_url without checking it.
 */
#include "shell/crash_report.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/path.hpp"
#include "services/diagnostics.hpp"
#include "services/machine_id.hpp"
#include "services/system_info.hpp"

namespace installer {
namespace {

constexpr const char* kCrashHeader = "running the application failed";
constexpr const char* kComposedMessage = "unknown panic";
// A long because curl_easy_setopt is variadic and reads this option as a long; it bounds the whole
// transfer, connecting included.
constexpr long kReportTimeLimitMs = 3000;

// Set once, before the hook is installed, and only read after.
std::string* report_url = nullptr;

std::string position_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

// A clock set before 1970 gives 0 instead of a negative number.
std::int64_t seconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Claiming every byte as taken keeps curl from failing the transfer; with no callback set, curl
// would write the answer to standard output.
std::size_t discard_answer(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// One POST whose outcome nobody looks at: the process ends either way.
void post_report(const std::string& url, const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return;
  // curl keeps only a pointer to this list, so it has to live until curl_easy_perform has
  // returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // The explicit size stops curl from measuring the body with strlen; curl does not copy the body
  // either, so the caller's string must outlive the transfer.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kReportTimeLimitMs);
  // Keeps curl from using signals for its timeouts, since other threads may still be running.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard_answer);
  curl_easy_perform(handle);
}

void report_crash(const PanicInfo& info) {
  print_line("panic hook panicked at " + position_text(info.where) + ": " +
             std::string(info.message));
  const std::string content = crash_text(info);
  const std::int64_t now = seconds_since_epoch();
  const auto system_info = get_system_info();
  if (!system_info) std::abort();
  const std::string file = machine_text(now, system_info.value());
  const auto machine = machine_uid();
  const std::string body =
      crash_report_body(content, file, machine ? machine.value() : kUnknownMachine);
  post_report(*report_url, body);
}

// Anything that goes wrong while reporting ends the process without a report.
void crash_hook(const PanicInfo& info) {
  try {
    report_crash(info);
  } catch (...) {
    // An exception let out of the hook would unwind past the abort that follows the handler and
    // could be caught further up, leaving the process running.
    std::abort();
  }
}

}  // namespace

std::string crash_text(const PanicInfo& info) {
  const std::string message = info.message_is_fixed ? std::string(info.message) : kComposedMessage;
  return std::string(kCrashHeader) + "\npayload " + message + " \nlocation " +
         position_text(info.where);
}

// dump(-1) writes no line breaks or indentation, and the replace handler turns invalid UTF-8 into
// U+FFFD where the default would throw. With 5 and {"b":1,"a":2} the second part is {"a":2,"b":1}.
std::string machine_text(std::int64_t seconds_since_epoch, const Json& system_info) {
  // nlohmann::json keeps object members sorted by key, at every depth.
  const nlohmann::json sorted = nlohmann::json::parse(json_text(system_info));
  return "[" + std::to_string(seconds_since_epoch) + "] SYSTEM INFO \n\n" +
         sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string crash_report_body(const std::string& content, const std::string& file,
                              const std::string& user) {
  Json report = Json::object();
  // A string that holds two brackets, not a JSON array. The members are added in alphabetical
  // order, so the order holds whether or not Json sorts them.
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

void install_crash_hook(const std::string& feedback_server) {
  report_url = new std::string(without_trailing_slashes(feedback_server) + "/feedback/software");
  set_panic_handler(crash_hook);
}

}  // namespace installer
