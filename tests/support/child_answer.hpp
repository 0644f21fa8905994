#pragma once
// Runs part of a test in a forked child process, for what must not touch the
// test process itself (another user's rights, a mount namespace of its own),
// and brings back the text the child answers.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace installer::test_support {

// The text `work` returns in the child; std::nullopt when no child could be
// started or it did not end normally (an exception in `work` counts as that,
// rather than letting the child run the rest of the tests).
inline std::optional<std::string> answer_from_child(const std::function<std::string()>& work) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(ends[0]);
    std::string answer;
    try {
      answer = work();
    } catch (...) {
      ::_exit(1);
    }
    for (std::size_t at = 0; at < answer.size();) {
      const ssize_t wrote = ::write(ends[1], answer.data() + at, answer.size() - at);
      if (wrote <= 0) ::_exit(1);
      at += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace installer::test_support
