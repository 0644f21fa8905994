#pragma once
// What continuing an interrupted download needs: the validator of the body a
// partial file holds, noted in a file beside it (so it survives the host), the
// request for the rest, the check that an answer really is that rest, and the
// digest of the part already there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/curl_session.hpp"
#include "services/file_digest.hpp"

namespace installer {

// A partial file a download may continue: its size, and the validator of the
// response that began it.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::string validator{};
};

// Where the validator of the body at `file_path` is noted.
std::string validator_path(const std::string& file_path);

// The partial file at `file_path` with its noted validator; nothing when the
// file is missing, empty or not a regular file, or no usable validator is noted.
std::optional<ResumePoint> resume_point(const std::string& file_path);

// Notes what a later request may send as If-Range for the body now starting at
// `file_path`: the response's strong ETag, or else its Last-Modified. A
// response with neither removes an older note, which would vouch for the wrong body.
void note_validator(const std::string& file_path, const HttpHeaders& response_headers);

// `headers` without any range of their own, asking for the body from the
// point on, provided it is still the body the validator names.
HttpHeaders with_range_from(const HttpHeaders& headers, const ResumePoint& point);

// The whole body's size, when a partial answer's Content-Range runs from
// exactly `offset` to the end of a whole of known size; nothing otherwise.
std::optional<std::uint64_t> continued_size(std::string_view content_range, std::uint64_t offset);

// Whether an answer with `status` speaks to the range asked for (206, or 416
// for one the server cannot satisfy) rather than bringing the whole body.
bool answers_range(int status);

// The whole body's size, when an unsatisfiable range's Content-Range
// ("bytes */WHOLE") says the whole is exactly the `offset` bytes held: a run
// that ended after the last byte asks for the range after it.
std::optional<std::uint64_t> held_whole_size(std::string_view content_range, std::uint64_t offset);

// The whole body's size when the answer is exactly the rest of the partial
// file at `from`, the empty rest of a file already whole included (416); nothing when it is not.
std::optional<std::uint64_t> rest_size(int status, const HttpHeaders& headers,
                                       const ResumePoint& from);

// Hands `digest` the first `size` bytes of the file at `path`, the part a
// continued download does not fetch again; false when they cannot all be read.
bool hash_file_start(BackgroundSha512& digest, const std::string& path, std::uint64_t size);

}  // namespace installer
