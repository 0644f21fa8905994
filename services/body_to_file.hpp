#pragma once
// The one way the host fetches a body into a file: the download command's
// package and the page's file transfers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "services/curl_session.hpp"
#include "services/partial_file.hpp"
#include "services/proxy_config.hpp"
#include "services/written_digests.hpp"

namespace installer {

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

// What a caller of fetch_into_file hears while the body goes to disk; any may be empty.
struct BodyToFileHooks {
  // A success head has arrived and the file has just been created, or opened
  // to continue after its first `written_before` bytes; `whole_size` is the
  // whole body's declared length, 0 when none was declared.
  std::function<void(std::uint64_t whole_size, std::uint64_t written_before)> on_start{};
  // `bytes` more of the body were handed to the file.
  std::function<void(std::uint64_t bytes)> on_written{};
  // Between pieces of the body, and at least four times a second while none arrives.
  std::function<void()> on_turn{};
};

struct FileFetch {
  Status outcome;
  bool file_created = false;  // whether the target file was created (or truncated)
  bool link_broke = false;    // the network failed the exchange (CurlSession::link_failed)
  // The complete file's digest, hashed on the way, with the state the file was
  // left in; nothing after a failure, or when the hash could not cover it all.
  std::optional<WrittenDigest> digest{};
};

// Whether the fetch failed because its proxy did (see proxy_failed of a Status).
bool proxy_failed(const FileFetch& fetched);

// `request.url` through the proxies `proxies` names for it, tried in turn, a
// 2xx body written to `request.file_path` (created with mode 0666 before the
// umask, or truncated, once the success head is in) and hashed on the way.
// Whatever ended the transfer, every byte `on_written` reported is on disk: a
// partial file stays, and a caller that wants none removes it.
// With Resumption::continue_file and a partial file whose validator is noted,
// the request asks for the rest of that body only; an answer that is not
// exactly that rest is set aside unwritten and the body fetched from its start.
FileFetch fetch_into_file(const DownloadRequest& request, const ProxyConfig& proxies,
                          const BodyToFileHooks& hooks);

// Only the rest of the partial file at `request.file_path` from `from`
// (resume_point), through the same checks as a continue_file request; but any
// answer other than exactly that rest, the whole body included, is set aside
// unwritten, and then there is nothing.
std::optional<FileFetch> fetch_rest_of_file(const DownloadRequest& request,
                                            const ProxyConfig& proxies,
                                            const BodyToFileHooks& hooks, const ResumePoint& from);

}  // namespace installer
