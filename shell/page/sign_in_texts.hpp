#pragma once
// The words of the proxy sign-in dialog, in the page's language.

#include <string>
#include <string_view>

namespace installer {

struct SignInTexts {
  std::string title;
  std::string message;  // names the proxy
  std::string user;
  std::string password;
  std::string sign_in;
  std::string cancel;
};

// For a page language code (page/src/services/localisation.ts); English for
// any other. `proxy` is the proxy's address, without credentials.
SignInTexts sign_in_texts(std::string_view language, const std::string& proxy);

}  // namespace installer
