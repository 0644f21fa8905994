#pragma once
// Runs one program with an argument list (no shell in between) and waits for
// it. Every command that starts a program goes through here.

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace installer {

enum class ProcessStreams {
  inherit,  // the program writes to the installer's own output
  capture,  // no input; standard output and error are collected in full
};

struct ProcessOutcome {
  std::optional<int> exit_code;  // when it exited
  std::optional<int> signal;     // when a signal ended it
  std::string output;            // captured standard output
  std::string errors;            // captured standard error

  bool succeeded() const { return exit_code == 0; }
};

// The exit code as the diagnostic lines write it: "Some(N)", or "None" when a
// signal ended the program.
std::string exit_code_text(const std::optional<int>& code);

// The folder of the programs the installer carries (the stand-ins for the
// system's tools). From now on a program named without a folder is first
// looked for there, and started by its path with the environment as the
// installer received it: a product it starts inherits nothing of the
// installer's own. A program from the search path (a shell running a command
// line) sees the folder first on its search path, so the line finds them too.
void find_bundled_programs_in(std::string folder);

// Sets a variable of the installer's own environment, for the processes a
// library starts on its behalf (the web engine's), which programs started here
// do not get: they see the environment as the installer received it. A
// variable the installer received stays as it was, and is passed on. Called
// before any other thread starts: the environment is not safe to change
// beside them.
void set_own_variable(const std::string& name, const std::string& value);

// `program` is found through the search path like a shell would (after the
// bundled programs' folder, when one is set). Fails with the operating
// system's error text when the program cannot be started. The program may go
// on after the installer (the product it starts does).
Result<ProcessOutcome> run_process(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   ProcessStreams streams);

// The same for a program whose work only the installer can finish or undo: it
// is killed when the installer ends, by a crash, a kill or a normal exit.
Result<ProcessOutcome> run_tied_process(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        ProcessStreams streams);

// What runs of one program side by side came to.
struct TiedRuns {
  std::vector<ProcessOutcome> outcomes;  // in the order of the argument lists
  // The run whose unsuccessful end was seen first; the others were then killed.
  std::optional<std::size_t> first_failure;
};

// Runs `program` once per argument list, all at once, each captured and tied
// like run_tied_process. The first run to end unsuccessfully ends the others
// (SIGKILL) and answers for them all. Fails with the operating system's error
// text when one cannot be started; the runs already started are then killed
// and waited for.
Result<TiedRuns> run_tied_processes(const std::string& program,
                                    const std::vector<std::vector<std::string>>& argument_lists);

}  // namespace installer
