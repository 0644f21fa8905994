/*
 * Logs the language and path, then runs `open` to its end and turns the outcome into a Status,
 * keeping a failed start apart from a failed run.
 */
#include "services/launch.hpp"

#include "services/diagnostics.hpp"
#include "services/process.hpp"

namespace installer {

Status mac_open_app(const std::string& path, const std::string& lang) {
  print_line(lang + "-----" + path);
  const auto outcome =
      run_process("open", {"-n", path, "--env", "START_LANG=" + lang}, ProcessStreams::inherit);
  if (!outcome) return fail(outcome.error());
  if (outcome.value().succeeded()) return done();
  return fail("open fail " + exit_code_text(outcome.value().exit_code));
}

}  // namespace installer
