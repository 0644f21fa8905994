#include "services/download.hpp"

#include <optional>
#include <utility>

#include "services/partial_file.hpp"

namespace installer {

Json progress_json(const ProgressMessage& message) {
  Json json{{"progress", message.progress},
            {"progressTotal", message.progress_total},
            {"total", message.total},
            {"transferSpeed", message.transfer_speed}};
  if (const auto& continuation = message.continuation) {
    json["continuation"] = Json{{"attempt", continuation->attempt},
                                {"pauseMs", continuation->pause.count()},
                                {"error", continuation->error}};
  }
  return json;
}

Status download(const DownloadRequest& request, const ProxyConfig& proxies,
                const ProgressSink& on_progress, WrittenDigests& written,
                const DownloadTime& time) {
  std::optional<TransferMeter> meter;
  std::uint64_t total = 0;
  bool progressed = false;  // in the current attempt
  const BodyToFileHooks hooks{
      .on_start =
          [&](std::uint64_t whole_size, std::uint64_t written_before) {
            total = whole_size;
            meter.emplace(time.now, written_before);
          },
      .on_written =
          [&](std::uint64_t bytes) {
            progressed = true;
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
  // A partial file stays: a later download, or the next attempt here, may continue it.
  FileFetch fetched = fetch_into_file(request, proxies, hooks);
  ContinuationBudget budget(time.now);
  for (int attempt = 1; fetched.link_broke; ++attempt) {
    // Only a file whose validator was noted can be continued, as by a Retry.
    const auto from = resume_point(request.file_path);
    if (!from) break;
    const auto pause = budget.next(progressed);
    if (!pause) break;
    on_progress(ProgressMessage{0, from->offset, total, 0,
                                Continuation{attempt, *pause, fetched.outcome.error()}});
    // The rate starts again from 0, as the announcement left it.
    meter.emplace(time.now, from->offset);
    time.pause(*pause);
    progressed = false;
    auto rest = fetch_rest_of_file(request, proxies, hooks, *from);
    // The server will not send the rest: what broke the download off is its failure.
    if (!rest) break;
    fetched = std::move(*rest);
  }
  if (fetched.digest) written.note(std::move(*fetched.digest));
  return fetched.outcome;
}

}  // namespace installer
