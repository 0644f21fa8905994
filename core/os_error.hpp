#pragma once
#include <string>

namespace installer {

// The operating system's description of `errnum` followed by " (os error N)",
// the form the page recognises (for example "(os error 28)" for a full disk).
std::string os_error_text(int errnum);

}  // namespace installer
