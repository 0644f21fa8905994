#include "services/download.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/ascii.hpp"
#include "core/file_descriptor.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "services/file_digest.hpp"
#include "services/partial_file.hpp"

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
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Reading back the part of a continued file that is already there.
constexpr std::size_t kReadBlockBytes = 1 << 20;
constexpr int kPartialContent = 206;
constexpr int kRangeNotSatisfiable = 416;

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

// The charset parameter of the response's Content-Type, lower case; "" when none.
std::string charset_of(const HttpHeaders& headers) {
  std::string_view rest = find_header(headers, "Content-Type").value_or("");
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string_view parameter = trim_ascii_space(rest.substr(0, semicolon));
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        ascii_lower(trim_ascii_space(parameter.substr(0, equals))) != "charset") {
      continue;
    }
    std::string_view label = trim_ascii_space(parameter.substr(equals + 1));
    if (label.size() >= 2 && label.front() == '"' && label.back() == '"') {
      label = label.substr(1, label.size() - 2);
    }
    return ascii_lower(trim_ascii_space(label));
  }
  return "";
}

// The iconv name for a charset label. Web content labelled Latin-1 or ASCII is
// Windows-1252 in practice; a label iconv does not know means UTF-8.
std::string encoding_for(const std::string& label) {
  static constexpr std::array<std::string_view, 3> kUtf8 = {"utf-8", "utf8", "unicode-1-1-utf-8"};
  static constexpr std::array<std::string_view, 9> kWindows1252 = {
      "ascii", "us-ascii", "iso-8859-1",   "iso8859-1", "latin1",
      "l1",    "cp1252",   "windows-1252", "x-cp1252"};
  if (label.empty() || std::find(kUtf8.begin(), kUtf8.end(), label) != kUtf8.end()) return "UTF-8";
  if (std::find(kWindows1252.begin(), kWindows1252.end(), label) != kWindows1252.end()) {
    return "WINDOWS-1252";
  }
  if (label == "utf-16") return "UTF-16LE";
  const std::string name = ascii_upper(label);
  const iconv_t probe = iconv_open("UTF-8", name.c_str());
  if (probe == reinterpret_cast<iconv_t>(-1)) return "UTF-8";
  iconv_close(probe);
  return name;
}

// Undecodable input becomes U+FFFD: one per maximal ill-formed part in UTF-8,
// one per byte (per unit, in UTF-16) in the encodings iconv reads.
std::string decode(std::string_view bytes, const std::string& encoding) {
  if (encoding == "UTF-8") return replace_invalid_utf8(bytes);
  const iconv_t converter = iconv_open("UTF-8", encoding.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return replace_invalid_utf8(bytes);
  const std::size_t unit = encoding.starts_with("UTF-16") ? 2 : 1;
  std::string text;
  std::array<char, 4096> buffer;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Every turn consumes input or fills the buffer, so the loop ends.
  while (in_left > 0) {
    char* out = buffer.data();
    std::size_t out_left = buffer.size();
    const std::size_t converted = iconv(converter, &in, &in_left, &out, &out_left);
    const int error = errno;
    text.append(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
    if (converted != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    text += kReplacement;
    if (error == EINVAL) break;  // a sequence cut short by the end of the body
    const std::size_t skipped = std::min(unit, in_left);
    in += skipped;
    in_left -= skipped;
  }
  iconv_close(converter);
  return text;
}

// The body of an unsuccessful response as text: a byte-order mark decides the
// encoding, then the Content-Type's charset, then UTF-8.
std::string response_text(std::string_view body, const HttpHeaders& headers) {
  struct Mark {
    std::string_view bytes;
    const char* encoding;
  };
  static constexpr std::array<Mark, 3> kMarks = {
      Mark{"\xEF\xBB\xBF", "UTF-8"}, Mark{"\xFF\xFE", "UTF-16LE"}, Mark{"\xFE\xFF", "UTF-16BE"}};
  for (const auto& mark : kMarks) {
    if (body.starts_with(mark.bytes)) return decode(body.substr(mark.bytes.size()), mark.encoding);
  }
  return decode(body, encoding_for(charset_of(headers)));
}

}  // namespace

Json progress_json(const ProgressMessage& message) {
  return Json{{"progress", message.progress},
              {"progressTotal", message.progress_total},
              {"total", message.total},
              {"transferSpeed", message.transfer_speed}};
}

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

TransferMeter::TransferMeter(MonotonicClock clock, std::uint64_t written_before)
    : clock_(std::move(clock)), window_start_(clock_()), total_bytes_(written_before) {}

std::uint64_t TransferMeter::record(std::uint64_t bytes) {
  const auto now = clock_();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_);
  window_bytes_ += bytes;
  total_bytes_ += bytes;
  window_ms_ += static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  if (window_ms_ >= kWindowMs) {
    rate_ = static_cast<std::uint64_t>(window_bytes_ / window_ms_) * 1024;
    window_bytes_ = 0;
    window_ms_ = 0;
  }
  window_start_ = now;
  return rate_;
}

namespace {

// Hands `digest` the first `size` bytes of the file at `path`; false when they
// cannot all be read.
bool add_file_start(BackgroundSha512& digest, const std::string& path, std::uint64_t size) {
  const FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.is_open()) return false;
  std::uint64_t read = 0;
  const int error = read_blocks(in.get(), size, kReadBlockBytes, [&](std::string_view block) {
    digest.add(block);
    read += block.size();
    return true;
  });
  return error == 0 && read == size;
}

struct Attempt {
  FileFetch fetched;
  // The server did not answer with the rest asked for; nothing was written.
  bool declined = false;
};

// One exchange: the whole body, or with `from` the rest of the partial file.
Attempt fetch_once(const DownloadRequest& request, const ProxyConfig& proxies,
                   const BodyToFileHooks& hooks, const std::optional<ResumePoint>& from) {
  OutputFile file;
  std::optional<BackgroundSha512> body_digest;
  std::string error_body;
  bool created = false;
  bool declined = false;

  const SessionRequest session_request{
      .method = request.body ? "POST" : "GET",
      .url = request.url,
      .headers = from ? with_range_from(request.headers, *from) : request.headers,
      .body = request.body,
      .proxy = proxies.route_for(request.url)};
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
  // The file is touched only for a successful response, once its head is in.
  session.on_final_head([&](const CurlSession& head) -> Status {
    if (from && (head.status() == kPartialContent || head.status() == kRangeNotSatisfiable)) {
      const auto range = find_header(head.headers(), "Content-Range");
      const auto whole = head.status() == kPartialContent && range
                             ? continued_size(*range, from->offset)
                             : std::nullopt;
      if (!whole || !file.continue_after(request.file_path, from->offset)) {
        declined = true;
        return fail("the server did not answer with the rest of the file");
      }
      body_digest.emplace();
      // The digest covers the whole file or nothing; without it the
      // verification reads the file.
      if (!add_file_start(*body_digest, request.file_path, from->offset)) body_digest.reset();
      if (hooks.on_start) hooks.on_start(*whole, from->offset);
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
  if (session.head_received() && !is_success(session.status())) {
    // A body that breaks off counts as no text at all.
    const std::string text = ran ? response_text(error_body, session.headers()) : "";
    return {{fail(status_error_text(session.status(), text)), created}};
  }
  // The transfer's own failure is the one the caller hears of.
  std::optional<FileIdentity> identity;
  const Status finished = file.finish(identity);
  if (!ran) return {{ran, created}};
  if (!finished) return {{finished, created}};
  if (body_digest && identity) {
    if (auto digest = body_digest->finish()) remember_digest(*identity, std::move(*digest));
  }
  return {{finished, created}};
}

}  // namespace

FileFetch fetch_into_file(const DownloadRequest& request, const ProxyConfig& proxies,
                          const BodyToFileHooks& hooks) {
  if (request.resumption == Resumption::continue_file) {
    if (const auto from = resume_point(request.file_path)) {
      Attempt continued = fetch_once(request, proxies, hooks, from);
      if (!continued.declined) return continued.fetched;
    }
  }
  return fetch_once(request, proxies, hooks, std::nullopt).fetched;
}

Status download(const DownloadRequest& request, const ProxyConfig& proxies,
                const ProgressSink& on_progress, const MonotonicClock& clock) {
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
          }};
  // A partial file stays: the page may look at what arrived.
  return fetch_into_file(request, proxies, hooks).outcome;
}

}  // namespace installer
