#include "services/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/file_descriptor.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/processes.hpp"

extern char** environ;

namespace installer {
namespace {

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
  int open() {
    int ends[2];
    if (const int error = platform::open_pipe(ends); error != 0) return error;
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    return 0;
  }
};

// A started program, with the read ends of its captured streams.
struct Child {
  pid_t pid = -1;
  Pipe out;
  Pipe err;
};

// Reads the pipes of every child to their end together, so a program that
// fills one while we wait on another cannot stall. `closed(i)` runs once both
// of child i's streams are at their end.
template <typename Closed>
void drain(std::deque<Child>& children, std::vector<ProcessOutcome>& outcomes, Closed closed) {
  std::array<char, 65536> buffer;
  std::vector<pollfd> fds;
  std::vector<std::string*> sinks;
  for (std::size_t i = 0; i < children.size(); ++i) {
    fds.push_back({children[i].out.read_end.get(), POLLIN, 0});
    fds.push_back({children[i].err.read_end.get(), POLLIN, 0});
    sinks.push_back(&outcomes[i].output);
    sinks.push_back(&outcomes[i].errors);
  }
  std::size_t open_count = fds.size();
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (count > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
        const std::size_t other = i ^ 1;
        if (fds[other].fd < 0) closed(i / 2);
      }
    }
  }
}

std::mutex settings_mutex;
std::string bundled_folder;
std::vector<std::string> own_variables;  // names of the installer's own settings

// How one program is started: the path to spawn (searched for when it has no
// folder) and the environment it gets.
struct Launch {
  std::string path;
  bool search;
  std::optional<std::vector<std::string>> environment;  // none: the installer's own
};

// The installer's environment without its own settings, with `folder` first
// on the search path when one is given; none when that is the environment as
// it stands.
std::optional<std::vector<std::string>> environment_for_programs(
    const std::vector<std::string>& own, const std::string& folder) {
  if (own.empty() && folder.empty()) return std::nullopt;
  std::vector<std::string> environment;
  bool has_path = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable(*entry);
    const std::string name = variable.substr(0, variable.find('='));
    if (std::find(own.begin(), own.end(), name) != own.end()) continue;
    if (name == "PATH" && !folder.empty()) {
      has_path = true;
      variable = "PATH=" + folder + (variable.size() > 5 ? ":" + variable.substr(5) : "");
    }
    environment.push_back(std::move(variable));
  }
  if (!has_path && !folder.empty()) environment.push_back("PATH=" + folder + ":/usr/bin:/bin");
  return environment;
}

Launch launch_of(const std::string& program) {
  std::string folder;
  std::vector<std::string> own;
  {
    std::lock_guard lock(settings_mutex);
    folder = bundled_folder;
    own = own_variables;
  }
  if (folder.empty() || program.find('/') != std::string::npos) {
    return {program, true, environment_for_programs(own, "")};
  }
  const std::string bundled = folder + "/" + program;
  if (::access(bundled.c_str(), X_OK) == 0) {
    return {bundled, false, environment_for_programs(own, "")};
  }
  return {program, true, environment_for_programs(own, folder)};
}

// Where a started program's standard streams go.
struct Streams {
  bool capture;  // input from /dev/null, output and errors to the two pipes
  int output;
  int errors;
};

int spawn(const Launch& launch, char** argv, char** environment, const Streams& streams,
          pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.capture) {
    // A captured program runs without input, so it can never wait on a question.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, streams.output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, streams.errors, STDERR_FILENO);
  }
  if (const int error = platform::spawn_closes_above_standard_streams(&actions); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  const int spawned =
      launch.search
          ? ::posix_spawnp(&pid, launch.path.c_str(), &actions, nullptr, argv, environment)
          : ::posix_spawn(&pid, launch.path.c_str(), &actions, nullptr, argv, environment);
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

// The child must tie itself to this process before it runs the program, which
// posix_spawn cannot ask of it. Between fork and exec it makes only
// async-signal-safe calls; a failed exec reaches us through a pipe that the
// exec closes.
int spawn_tied(const Launch& launch, char** argv, char** environment, const Streams& streams,
               pid_t& pid) {
  Pipe exec_failure;
  if (const int error = exec_failure.open(); error != 0) return error;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    int error = ECHILD;
    if (platform::end_with_parent(parent)) {
      if (streams.capture) {
        const int input = ::open("/dev/null", O_RDONLY);
        if (input >= 0) ::dup2(input, STDIN_FILENO);
        ::dup2(streams.output, STDOUT_FILENO);
        ::dup2(streams.errors, STDERR_FILENO);
      }
      if (!platform::close_above_standard_streams_on_exec()) {
        error = errno;
      } else if (launch.search) {
        ::execvpe(launch.path.c_str(), argv, environment);
        error = errno;
      } else {
        ::execve(launch.path.c_str(), argv, environment);
        error = errno;
      }
    }
    (void)!::write(exec_failure.write_end.get(), &error, sizeof error);
    // Ends the way the tie would have ended it, should the parent be gone.
    ::kill(::getpid(), SIGKILL);
    ::_exit(127);
  }
  exec_failure.write_end.close();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_failure.read_end.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  pid = child;
  return 0;
}

// Starts the program as `child`; with `capture` its output and errors go to
// the child's pipes, whose write ends this process then closes.
Status start(Child& child, const std::string& program, const std::vector<std::string>& arguments,
             bool capture, bool tied) {
  if (has_nul(program) || std::any_of(arguments.begin(), arguments.end(),
                                      [](const std::string& a) { return has_nul(a); })) {
    return fail(os_error_text(EINVAL));
  }
  const Launch launch = launch_of(program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  if (capture) {
    if (const int error = child.out.open(); error != 0) return fail(os_error_text(error));
    if (const int error = child.err.open(); error != 0) return fail(os_error_text(error));
  }
  std::vector<char*> envp;
  if (launch.environment) {
    for (const auto& variable : *launch.environment)
      envp.push_back(const_cast<char*>(variable.c_str()));
  }
  envp.push_back(nullptr);
  char** environment = launch.environment ? envp.data() : environ;
  const Streams child_streams{capture, child.out.write_end.get(), child.err.write_end.get()};
  const int spawned = tied ? spawn_tied(launch, argv.data(), environment, child_streams, child.pid)
                           : spawn(launch, argv.data(), environment, child_streams, child.pid);
  if (spawned != 0) return fail(os_error_text(spawned));
  child.out.write_end.close();
  child.err.write_end.close();
  return done();
}

// Waits for the child's end and notes how it ended; an error text when the
// wait itself fails.
Status wait_for(pid_t pid, ProcessOutcome& outcome) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return done();
}

// Starts the program, collects what it writes and waits for its end.
Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& arguments,
                           ProcessStreams streams, bool tied) {
  const bool capture = streams == ProcessStreams::capture;
  std::deque<Child> children(1);
  if (Status started = start(children[0], program, arguments, capture, tied); !started)
    return fail(started.error());
  std::vector<ProcessOutcome> outcomes(1);
  if (capture) drain(children, outcomes, [](std::size_t) {});
  if (Status waited = wait_for(children[0].pid, outcomes[0]); !waited) return fail(waited.error());
  return std::move(outcomes[0]);
}

}  // namespace

void find_bundled_programs_in(std::string folder) {
  std::lock_guard lock(settings_mutex);
  bundled_folder = std::move(folder);
}

void set_own_variable(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str()) != nullptr) return;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) return;
  std::lock_guard lock(settings_mutex);
  own_variables.push_back(name);
}

Result<ProcessOutcome> run_process(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   ProcessStreams streams) {
  return run(program, arguments, streams, false);
}

Result<ProcessOutcome> run_tied_process(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        ProcessStreams streams) {
  return run(program, arguments, streams, true);
}

Result<TiedRuns> run_tied_processes(const std::string& program,
                                    const std::vector<std::vector<std::string>>& argument_lists) {
  std::deque<Child> children;
  TiedRuns runs;
  runs.outcomes.resize(argument_lists.size());
  std::vector<bool> waited(argument_lists.size(), false);
  auto kill_running = [&] {
    for (std::size_t i = 0; i < children.size(); ++i)
      if (!waited[i]) ::kill(children[i].pid, SIGKILL);
  };
  std::optional<std::string> start_failure;
  for (const auto& arguments : argument_lists) {
    Child& child = children.emplace_back();
    if (Status started = start(child, program, arguments, true, true); !started) {
      children.pop_back();
      start_failure = started.error();
      kill_running();
      break;
    }
  }
  // A run is waited for as soon as its streams end, so that the first failure
  // is seen while the others still work, and ends them.
  auto wait_one = [&](std::size_t i) {
    if (waited[i]) return;
    waited[i] = true;
    ProcessOutcome& outcome = runs.outcomes[i];
    if (Status ok = wait_for(children[i].pid, outcome); !ok) outcome.errors += ok.error();
    if (!outcome.succeeded() && !runs.first_failure && !start_failure) {
      runs.first_failure = i;
      kill_running();
    }
  };
  drain(children, runs.outcomes, wait_one);
  for (std::size_t i = 0; i < children.size(); ++i) wait_one(i);
  if (start_failure) return fail(*start_failure);
  return runs;
}

std::string exit_code_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

}  // namespace installer
