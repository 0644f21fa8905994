#include "services/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "core/os_error.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

TEST(Process, CapturesBothStreamsInFullAndTheExitCode) {
  // More than a pipe holds on each stream, written interleaved.
  auto outcome = run_process(
      "sh",
      {"-c",
       "i=0; while [ $i -lt 2000 ]; do echo out-$i; echo err-$i >&2; i=$((i+1)); done; exit 3"},
      ProcessStreams::capture);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value().exit_code, 3);
  EXPECT_FALSE(outcome.value().signal.has_value());
  EXPECT_FALSE(outcome.value().succeeded());
  EXPECT_EQ(outcome.value().output.rfind("out-0\nout-1\n", 0), 0u);
  EXPECT_NE(outcome.value().output.find("out-1999\n"), std::string::npos);
  EXPECT_NE(outcome.value().errors.find("err-1999\n"), std::string::npos);
  EXPECT_EQ(outcome.value().output.find("err-"), std::string::npos);
}

TEST(Process, ArgumentsArriveAsGivenWithoutAShell) {
  auto outcome =
      run_process("printf", {"%s|", "a b", "$HOME", "*", "", "-n"}, ProcessStreams::capture);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.value().succeeded());
  EXPECT_EQ(outcome.value().output, "a b|$HOME|*||-n|");
}

TEST(Process, CapturedProgramReadsNoInput) {
  // Give the test's own standard input something a program inheriting it would read.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "leak", 4), 4);
  ::close(ends[1]);
  const int saved_input = ::dup(STDIN_FILENO);
  ::dup2(ends[0], STDIN_FILENO);
  ::close(ends[0]);
  auto outcome = run_process("sh", {"-c", "cat; echo end"}, ProcessStreams::capture);
  ::dup2(saved_input, STDIN_FILENO);
  ::close(saved_input);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().output, "end\n");
}

TEST(Process, AProgramGetsTheStandardStreamsAndNothingElseOfTheInstallers) {
  // Descriptors a library opened without close-on-exec, as the HTTP client
  // opens its connections and its wake-up pair.
  int pipe_ends[2];
  int socket_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socket_ends), 0);
  const std::pair<const char*, decltype(&run_process)> runners[] = {
      {"posix_spawn", &run_process}, {"tied child", &run_tied_process}};
  for (const auto& [name, runner] : runners) {
    auto listed = runner("ls", {"/proc/self/fd"}, ProcessStreams::capture);
    ASSERT_TRUE(listed.ok()) << name << ": " << listed.error();
    // 3 is ls's own listing of the folder, the lowest descriptor left free.
    EXPECT_EQ(listed.value().output, "0\n1\n2\n3\n") << name;
  }
  for (const int end : {pipe_ends[0], pipe_ends[1], socket_ends[0], socket_ends[1]}) ::close(end);
}

TEST(Process, SignalEndIsReportedWithoutExitCode) {
  auto outcome = run_process("sh", {"-c", "kill -TERM $$"}, ProcessStreams::capture);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().signal, SIGTERM);
  EXPECT_FALSE(outcome.value().exit_code.has_value());
}

TEST(Process, MissingProgramFailsWithTheSystemText) {
  auto outcome = run_process("no-such-program-anywhere", {}, ProcessStreams::inherit);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), os_error_text(2));
}

// The installer's own settings are for the processes libraries start on its
// behalf; every program it starts, the product included, sees the environment
// as the installer received it.
TEST(Process, ProgramsGetTheEnvironmentAsTheInstallerReceivedIt) {
  const test_support::EnvOverride received(
      {{"PROCESS_TEST_OWN", std::nullopt}, {"PROCESS_TEST_RECEIVED", "theirs"}});
  set_own_variable("PROCESS_TEST_OWN", "mine");
  set_own_variable("PROCESS_TEST_RECEIVED", "mine");
  EXPECT_STREQ(std::getenv("PROCESS_TEST_OWN"), "mine");
  EXPECT_STREQ(std::getenv("PROCESS_TEST_RECEIVED"), "theirs") << "a received value stays";

  const std::string show =
      "printf '%s|%s' \"${PROCESS_TEST_OWN-unset}\" \"${PROCESS_TEST_RECEIVED}\"";
  test_support::TempFolder bundle("process_test");
  test_support::write_file(bundle.path() / "show-settings", "#!/bin/sh\n" + show + "\n",
                           std::filesystem::perms(0755));
  struct Reset {
    ~Reset() { find_bundled_programs_in(""); }
  } reset;
  const struct {
    const char* name;
    std::string bundled_folder;
    std::string program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"a program from the search path", "", "sh", {"-c", show}},
      {"a bundled program", bundle.path().string(), "show-settings", {}},
      {"a command line beside bundled programs", bundle.path().string(), "sh", {"-c", show}},
  };
  for (const auto& c : cases) {
    find_bundled_programs_in(c.bundled_folder);
    const auto outcome = run_process(c.program, c.arguments, ProcessStreams::capture);
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error();
    EXPECT_EQ(outcome.value().output, "unset|theirs") << c.name;
  }
}

// Runs side by side: each captured on its own, and the first that fails ends
// the rest.
TEST(TiedProcesses, EachRunIsCapturedOnItsOwnInTheGivenOrder) {
  // More than a pipe holds from each, so that neither can wait on the other.
  const std::string chatty = "i=0; while [ $i -lt 3000 ]; do echo \"$0-$i\"; i=$((i+1)); done";
  auto runs = run_tied_processes("sh", {{"-c", chatty, "first"}, {"-c", chatty, "second"}});
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs.value().outcomes.size(), 2u);
  EXPECT_FALSE(runs.value().first_failure.has_value());
  for (const auto& [index, name] : {std::pair{0, "first"}, std::pair{1, "second"}}) {
    const ProcessOutcome& outcome = runs.value().outcomes[index];
    EXPECT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.output.rfind(std::string(name) + "-0\n", 0), 0u) << name;
    EXPECT_NE(outcome.output.find(std::string(name) + "-2999\n"), std::string::npos) << name;
    EXPECT_EQ(outcome.output.find(index == 0 ? "second" : "first"), std::string::npos) << name;
  }
}

TEST(TiedProcesses, TheFirstToFailEndsTheOthers) {
  // The run that fails is not the first given; the others would go on for
  // two minutes, and the call returns only once they have ended.
  auto runs = run_tied_processes(
      "sh",
      {{"-c", "exec sleep 120"}, {"-c", "echo broken >&2; exit 3"}, {"-c", "exec sleep 120"}});
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs.value().first_failure, 1u);
  const auto& outcomes = runs.value().outcomes;
  EXPECT_EQ(outcomes[1].exit_code, 3);
  EXPECT_EQ(outcomes[1].errors, "broken\n");
  for (const std::size_t killed : {0u, 2u}) {
    EXPECT_EQ(outcomes[killed].signal, SIGKILL) << killed;
    EXPECT_FALSE(outcomes[killed].exit_code.has_value()) << killed;
  }
}

TEST(TiedProcesses, AProgramThatCannotStartFailsWithTheSystemText) {
  auto runs = run_tied_processes("no-such-program-anywhere", {{}, {}});
  ASSERT_FALSE(runs.ok());
  EXPECT_EQ(runs.error(), os_error_text(2));
}

}  // namespace
}  // namespace installer
