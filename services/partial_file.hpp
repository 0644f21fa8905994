#pragma once
// What continuing an interrupted download needs: the validator of the body a
// partial file holds, noted in a file beside it (so it survives the host), the
// request for the rest, and the check that an answer really is that rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/curl_session.hpp"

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

}  // namespace installer
