#pragma once
// A D-Bus session bus of the test's own, for the desktop services a test
// needs (GIO's proxy auto-configuration runner is started on it on demand),
// ended with the test.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace installer::test_support {

class SessionBus {
 public:
  SessionBus() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("session bus: no pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("session bus: fork failed");
    if (pid_ == 0) {
      ::close(ends[0]);
      const std::string address_fd = "--print-address=" + std::to_string(ends[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", address_fd.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    // The daemon prints its address once it listens.
    FILE* printed = ::fdopen(ends[0], "r");
    char line[1024] = {};
    const bool read = printed != nullptr && std::fgets(line, sizeof line, printed) != nullptr;
    if (printed != nullptr) std::fclose(printed);
    address_ = line;
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    if (!read || address_.empty()) {
      end();
      throw std::runtime_error("session bus: dbus-daemon printed no address");
    }
  }
  ~SessionBus() { end(); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  void end() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace installer::test_support
