#include "services/download.hpp"

#include <optional>

namespace installer {

Json progress_json(const ProgressMessage& message) {
  return Json{{"progress", message.progress},
              {"progressTotal", message.progress_total},
              {"total", message.total},
              {"transferSpeed", message.transfer_speed}};
}

Status download(const DownloadRequest& request, const ProxyConfig& proxies,
                const ProgressSink& on_progress, WrittenDigests& written,
                const MonotonicClock& clock) {
  std::optional<TransferMeter> meter;
  std::uint64_t total = 0;
  const BodyToFileHooks hooks{
      .on_start =
          [&](std::uint64_t whole_size, std::uint64_t written_before) {
            total = whole_size;
            meter.emplace(clock, written_before);
          },
      .on_written =
          [&](std::uint64_t bytes) {
            const std::uint64_t rate = meter->record(bytes);
            on_progress(ProgressMessage{bytes, meter->total_bytes(), total, rate});
          },
      // A stall shows as the rate falling, though no piece comes to carry it.
      .on_turn =
          [&] {
            if (!meter) return;
            if (const auto rate = meter->idle()) {
              on_progress(ProgressMessage{0, meter->total_bytes(), total, *rate});
            }
          }};
  // A partial file stays: a later download may continue it.
  FileFetch fetched = fetch_into_file(request, proxies, hooks);
  if (fetched.digest) written.note(std::move(*fetched.digest));
  return fetched.outcome;
}

}  // namespace installer
