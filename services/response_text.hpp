#pragma once
// The body of an unsuccessful response as the text an error carries.

#include <string>
#include <string_view>

#include "services/curl_session.hpp"

namespace installer {

// `body` decoded to UTF-8: a byte-order mark decides the encoding, then the
// charset of the Content-Type in `headers`, then UTF-8. Undecodable input
// becomes U+FFFD.
std::string response_text(std::string_view body, const HttpHeaders& headers);

}  // namespace installer
