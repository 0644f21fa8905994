#pragma once
// The download command: one URL into one file, with a progress record for
// every piece of the body written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/curl_session.hpp"
#include "services/proxy_config.hpp"

namespace installer {

struct ProgressMessage {
  std::uint64_t progress = 0;        // bytes of the chunk just written
  std::uint64_t progress_total = 0;  // bytes written so far, this chunk included
  std::uint64_t total = 0;           // the body length the response declared; 0 when none
  std::uint64_t transfer_speed = 0;  // the meter's rate figure
};

// The message as the page reads it, keys in its order.
Json progress_json(const ProgressMessage& message);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point monotonic_now();

// The transfer rate in bytes per millisecond, truncated and times 1024, over
// windows of at least 500 ms of elapsed time; the figure holds between windows.
class TransferMeter {
 public:
  static constexpr std::uint64_t kWindowMs = 500;

  // The first window opens now; `written_before`: bytes of the body already on
  // disk from an earlier download that this one continues.
  explicit TransferMeter(MonotonicClock clock, std::uint64_t written_before = 0);

  // Counts `bytes` just written; answers the rate figure to report with them.
  std::uint64_t record(std::uint64_t bytes);
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  // Below the window before each addition, so a sum with any elapsed time fits.
  std::uint64_t window_ms_ = 0;
  std::uint64_t rate_ = 0;
  std::uint64_t total_bytes_;
};

// Whether a download leaves, or uses, what continuing a partial file needs.
enum class Resumption {
  none,            // the file is written from its start, and nothing is noted
  note_validator,  // notes the response's validator beside the file, for a later call to continue
                   // it
  continue_file,   // continues the partial file while its validator holds; else as note_validator
};

struct DownloadRequest {
  std::string url{};
  std::string file_path{};
  HttpHeaders headers{};
  std::optional<std::string> body{};  // present, even empty: a POST carrying it
  Resumption resumption = Resumption::none;
};

using ProgressSink = std::function<void(const ProgressMessage&)>;

// What a caller of fetch_into_file hears while the body goes to disk; either may be empty.
struct BodyToFileHooks {
  // A success head has arrived and the file has just been created, or opened
  // to continue after its first `written_before` bytes; `whole_size` is the
  // whole body's declared length, 0 when none was declared.
  std::function<void(std::uint64_t whole_size, std::uint64_t written_before)> on_start{};
  // `bytes` more of the body were handed to the file.
  std::function<void(std::uint64_t bytes)> on_written{};
};

struct FileFetch {
  Status outcome;
  bool file_created = false;  // whether the target file was created (or truncated)
};

// The one way the host fetches a body into a file: `request.url` through the
// proxy `proxies` names for it, a 2xx body written to `request.file_path`
// (created with mode 0666 before the umask, or truncated, once the success head
// is in) and hashed on the way, so the verification after it need not read the
// file again. Whatever ended the transfer, every byte `on_written` reported is
// on disk: a partial file stays, and a caller that wants none removes it.
// With Resumption::continue_file and a partial file whose validator is noted,
// the request asks for the rest of that body only; an answer that is not
// exactly that rest is set aside unwritten and the body fetched from its start.
FileFetch fetch_into_file(const DownloadRequest& request, const ProxyConfig& proxies,
                          const BodyToFileHooks& hooks);

// Fetches `request.url` through the proxy `proxies` names for it and writes a
// 2xx body to `request.file_path` (created with mode 0666 before the umask, or
// truncated), calling `on_progress` once per chunk written; a download that
// continues a partial file counts its bytes in. The file is not touched unless
// the response is a success. Errors: the OS error text for the
// file, "error sending request for url (URL)" when no response arrived, and
// "request failed with status code N: BODY" for other statuses.
Status download(const DownloadRequest& request, const ProxyConfig& proxies,
                const ProgressSink& on_progress, const MonotonicClock& clock = monotonic_now);

}  // namespace installer
