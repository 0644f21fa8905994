#pragma once
// A real Squid on 127.0.0.1, started for one test and ended with it: open, or
// asking for a Basic or Digest sign-in (user kSquidUser, password
// kSquidPassword). Its access log tells what it answered.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace installer::test_support {

inline constexpr const char* kSquidUser = "alice";
inline constexpr const char* kSquidPassword = "s3cret";

class SquidProxy {
 public:
  enum class SignIn { none, basic, digest };

  explicit SquidProxy(SignIn sign_in = SignIn::none);
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  // "http://127.0.0.1:PORT", with "user:password@" when given.
  std::string url(const std::string& userinfo = "") const;
  std::string address() const { return url() + "/"; }
  // The status codes Squid logged, one per request, space separated ("407
  // 200"), once it has logged at least `count` requests.
  std::string logged_statuses(std::size_t count) const;

 private:
  std::vector<std::string> read_statuses() const;
  void write_configuration(SignIn sign_in) const;
  void wait_until_listening() const;

  TempFolder folder_{"squid"};
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace installer::test_support
