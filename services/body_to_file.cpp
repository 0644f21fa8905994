#include "services/body_to_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/file_descriptor.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "services/file_digest.hpp"
#include "services/partial_file.hpp"
#include "services/response_text.hpp"

namespace installer {
namespace {

constexpr std::size_t kWriteBufferBytes = 8192;
// The most that goes to the file in one write. Pieces come in up to the
// receive buffer's size (512 KiB), and on Linux the page cache then holds the
// file in folios as large as the writes. Right after a package written that
// way the archiver unpacked it twice as slowly (a 1 GiB stored package: 1.0 to
// 2.0 s against 0.6 to 0.8 s, its copy into the page cache 60% of its time
// against 22%); with writes of up to 32 KiB, as curl makes them, it did not.
constexpr std::size_t kLargestWriteBytes = 32 * 1024;

// The target file behind a write buffer. Nothing exists on disk until create().
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Status create(const std::string& path) {
    if (has_nul(path)) return fail(os_error_text(EINVAL));
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.is_open()) return fail(os_error_text(errno));
    return done();
  }

  // Opens the file to add to its end; false when it no longer holds exactly
  // `size` bytes, which the answer to continue it was asked for.
  bool continue_after(const std::string& path, std::uint64_t size) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    struct stat info {};
    if (fd_.is_open() && ::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) == size) {
      return true;
    }
    fd_.reset(-1);
    return false;
  }

  // Small pieces gather in the buffer; a piece at least as large as the buffer
  // goes straight to the file, in writes of kLargestWriteBytes at most, once
  // what is buffered has gone before it.
  Status write(std::string_view bytes) {
    if (used_ + bytes.size() > buffer_.size()) {
      if (Status flushed = flush_buffer(); !flushed) return flushed;
    }
    if (bytes.size() >= buffer_.size()) {
      for (std::size_t at = 0; at < bytes.size(); at += kLargestWriteBytes) {
        if (const int error = write_all(fd_.get(), bytes.substr(at, kLargestWriteBytes));
            error != 0) {
          return written(error);
        }
      }
      return done();
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return done();
  }

  // Closing is where some file systems report a failed write. Nothing to do
  // when the file was never created. `identity` receives the file's as it was
  // left, when that can be known.
  Status finish(std::optional<FileIdentity>& identity) {
    if (!fd_.is_open()) return done();
    if (Status flushed = flush_buffer(); !flushed) return flushed;
    struct stat info {};
    if (::fstat(fd_.get(), &info) == 0) identity = FileIdentity::of(info);
    return written(fd_.close());
  }

 private:
  static Status written(int error) { return error == 0 ? done() : fail(os_error_text(error)); }

  Status flush_buffer() {
    const int error = write_all(fd_.get(), std::string_view(buffer_.data(), used_));
    used_ = 0;
    return written(error);
  }

  FileDescriptor fd_;
  std::array<char, kWriteBufferBytes> buffer_{};
  std::size_t used_ = 0;
};

struct Attempt {
  FileFetch fetched;
  // The server did not answer with the rest asked for; nothing was written.
  bool declined = false;
};

// What an exchange asking for the rest of a partial file does with a whole
// body sent instead: the server ignored the range, or the validator no longer
// holds.
enum class WholeBody { write_anew, decline };

// One exchange: the whole body, or with `from` the rest of the partial file.
Attempt fetch_once(const DownloadRequest& request, const ProxyRoute& route,
                   const BodyToFileHooks& hooks, const std::optional<ResumePoint>& from,
                   WholeBody whole_body = WholeBody::write_anew) {
  OutputFile file;
  std::optional<BackgroundSha512> body_digest;
  std::string error_body;
  bool created = false;
  bool declined = false;
  // The answer speaks to the range asked for: its status is no failure.
  bool continued = false;

  const SessionRequest session_request{
      .method = request.body ? "POST" : "GET",
      .url = request.url,
      .headers = from ? with_range_from(request.headers, *from) : request.headers,
      .body = request.body,
      .proxy = route};
  auto opened = CurlSession::open(
      session_request, [&](const CurlSession& session, std::string_view chunk) -> Status {
        if (!is_success(session.status())) {
          error_body.append(chunk);
          return done();
        }
        if (Status written = file.write(chunk); !written) return written;
        if (body_digest) body_digest->add(chunk);
        if (hooks.on_written) hooks.on_written(chunk.size());
        return done();
      });
  if (!opened) return {{fail(opened.error())}};
  CurlSession& session = *opened.value();
  if (hooks.on_turn) session.after_each_turn(hooks.on_turn);
  // The file is touched only for a successful response, once its head is in.
  session.on_final_head([&](const CurlSession& head) -> Status {
    const bool declines_whole = whole_body == WholeBody::decline && is_success(head.status());
    if (from && (answers_range(head.status()) || declines_whole)) {
      const auto whole = rest_size(head.status(), head.headers(), *from);
      if (!whole || !file.continue_after(request.file_path, from->offset)) {
        declined = true;
        return fail("the server did not answer with the rest of the file");
      }
      body_digest.emplace();
      // The digest covers the whole file or nothing; without it the
      // verification reads the file.
      if (!hash_file_start(*body_digest, request.file_path, from->offset)) body_digest.reset();
      if (hooks.on_start) hooks.on_start(*whole, from->offset);
      continued = true;
      return done();
    }
    if (!is_success(head.status())) return done();
    if (Status made = file.create(request.file_path); !made) return made;
    created = true;
    if (request.resumption != Resumption::none) note_validator(request.file_path, head.headers());
    body_digest.emplace();
    if (hooks.on_start) hooks.on_start(head.expected_size(), 0);
    return done();
  });

  const Status ran = session.run();
  if (declined) return {{ran}, true};
  if (session.head_received() && !is_success(session.status()) && !continued) {
    // A body that breaks off counts as no text at all.
    const std::string text = ran ? response_text(error_body, session.headers()) : "";
    return {{fail(status_error_text(session.status(), text)), created}};
  }
  // The transfer's own failure is the one the caller hears of.
  std::optional<FileIdentity> identity;
  const Status finished = file.finish(identity);
  if (!ran) return {{ran, created, session.link_failed()}};
  if (!finished) return {{finished, created}};
  std::optional<WrittenDigest> written;
  if (body_digest && identity) {
    if (auto digest = body_digest->finish()) written = WrittenDigest{*identity, std::move(*digest)};
  }
  return {{finished, created, false, std::move(written)}};
}

// A declined answer came from the server, whichever road it took.
bool proxy_failed(const Attempt& attempt) {
  return !attempt.declined && proxy_failed(attempt.fetched.outcome);
}

FileFetch fetch_over(const DownloadRequest& request, const ProxyRoute& route,
                     const BodyToFileHooks& hooks) {
  if (request.resumption == Resumption::continue_file) {
    if (const auto from = resume_point(request.file_path)) {
      Attempt continued = fetch_once(request, route, hooks, from);
      if (!continued.declined) return std::move(continued.fetched);
    }
  }
  return fetch_once(request, route, hooks, std::nullopt).fetched;
}

}  // namespace

bool proxy_failed(const FileFetch& fetched) { return proxy_failed(fetched.outcome); }

FileFetch fetch_into_file(const DownloadRequest& request, const ProxyConfig& proxies,
                          const BodyToFileHooks& hooks) {
  return over_routes(proxies.routes_for(request.url),
                     [&](const ProxyRoute& route) { return fetch_over(request, route, hooks); });
}

std::optional<FileFetch> fetch_rest_of_file(const DownloadRequest& request,
                                            const ProxyConfig& proxies,
                                            const BodyToFileHooks& hooks, const ResumePoint& from) {
  Attempt continued = over_routes(proxies.routes_for(request.url), [&](const ProxyRoute& route) {
    return fetch_once(request, route, hooks, from, WholeBody::decline);
  });
  if (continued.declined) return std::nullopt;
  return std::move(continued.fetched);
}

}  // namespace installer
