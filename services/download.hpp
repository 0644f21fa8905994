#pragma once
// The download command: one URL into one file, with a progress record for
// every piece of the body written and for every change of the rate.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/body_to_file.hpp"
#include "services/continuation_budget.hpp"
#include "services/proxy_config.hpp"
#include "services/transfer_meter.hpp"
#include "services/written_digests.hpp"

namespace installer {

// A download the network broke off, about to continue by itself.
struct Continuation {
  int attempt = 0;                     // 1 for the download's first continuation, and so on
  std::chrono::milliseconds pause{0};  // how long the download waits before it asks for the rest
  std::string error{};                 // what broke it off
};

struct ProgressMessage {
  std::uint64_t progress = 0;        // bytes of the chunk just written; 0 for a new rate alone
  std::uint64_t progress_total = 0;  // bytes written so far, this chunk included
  std::uint64_t total = 0;           // the body length the response declared; 0 when none
  std::uint64_t transfer_speed = 0;  // the meter's rate figure
  std::optional<Continuation> continuation{};  // only on the message announcing one
};

// The message as the page reads it, keys in its order; "continuation" only
// when it announces one.
Json progress_json(const ProgressMessage& message);

// The clock a download reads and the pause it makes before it continues.
struct DownloadTime {
  MonotonicClock now = monotonic_now;
  Pause pause = pause_this_thread;
};

using ProgressSink = std::function<void(const ProgressMessage&)>;

// Fetches `request.url` through the proxy `proxies` names for it and writes a
// 2xx body to `request.file_path` (created with mode 0666 before the umask, or
// truncated), calling `on_progress` once per chunk written, and once more
// whenever a stall changes the rate; a download that continues a partial file
// counts its bytes in. The file is not touched unless the response is a
// success. A body the network broke off after some of it was written goes on
// by itself from the bytes on disk, as ContinuationBudget allows, each time
// announced by a message of rate 0 that holds the bar where it is; it stops at
// an answer that is not exactly the rest, with the failure that broke it off.
// The digest of a complete file goes into `written`, where the
// verification of that file finds it. Errors: the OS error text for the file,
// "error sending request for url (URL)" when no response arrived, and
// "request failed with status code N: BODY" for other statuses.
Status download(const DownloadRequest& request, const ProxyConfig& proxies,
                const ProgressSink& on_progress, WrittenDigests& written,
                const DownloadTime& time = {});

}  // namespace installer
