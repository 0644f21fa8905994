#pragma once
// The download command: one URL into one file, with a progress record for
// every piece of the body written and for every change of the rate.

#include <cstdint>
#include <functional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/body_to_file.hpp"
#include "services/proxy_config.hpp"
#include "services/transfer_meter.hpp"
#include "services/written_digests.hpp"

namespace installer {

struct ProgressMessage {
  std::uint64_t progress = 0;        // bytes of the chunk just written; 0 for a new rate alone
  std::uint64_t progress_total = 0;  // bytes written so far, this chunk included
  std::uint64_t total = 0;           // the body length the response declared; 0 when none
  std::uint64_t transfer_speed = 0;  // the meter's rate figure
};

// The message as the page reads it, keys in its order.
Json progress_json(const ProgressMessage& message);

using ProgressSink = std::function<void(const ProgressMessage&)>;

// Fetches `request.url` through the proxy `proxies` names for it and writes a
// 2xx body to `request.file_path` (created with mode 0666 before the umask, or
// truncated), calling `on_progress` once per chunk written, and once more
// whenever a stall changes the rate; a download that continues a partial file
// counts its bytes in. The file is not touched unless the response is a
// success. The digest of a complete file goes into `written`, where the
// verification of that file finds it. Errors: the OS error text for the file,
// "error sending request for url (URL)" when no response arrived, and
// "request failed with status code N: BODY" for other statuses.
Status download(const DownloadRequest& request, const ProxyConfig& proxies,
                const ProgressSink& on_progress, WrittenDigests& written,
                const MonotonicClock& clock = monotonic_now);

}  // namespace installer
