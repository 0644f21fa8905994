#pragma once
// What the page in window "main" may ask of the shell's own facilities. The
// native commands are not listed here: the page may always call them.

#include <string>
#include <string_view>

namespace installer {

bool permits(std::string_view operation);

std::string refused_operation_text(std::string_view operation);

}  // namespace installer
