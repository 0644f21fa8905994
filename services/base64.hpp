#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace installer {

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

// The bytes of standard, padded Base64 `text`; nothing when it is not exactly
// that (other alphabets, missing padding, white space, stray characters).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace installer
