#include "shell/crash/crash_watcher.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"

namespace installer {
namespace {

// The installer's ends of the two pipes; set once at start.
int note_pipe = -1;
int answer_pipe = -1;

bool read_note(int fd, CrashNote& note) {
  auto* bytes = reinterpret_cast<char*>(&note);
  std::size_t done = 0;
  while (done < sizeof note) {
    const ssize_t got = read(fd, bytes + done, sizeof note - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // the installer ended without a failure
    done += static_cast<std::size_t>(got);
  }
  return true;
}

[[noreturn]] void watch(int notes, int answers, pid_t process, CrashNoteReader reader) {
  CrashNote note;
  if (read_note(notes, note)) {
    reader(process, note);
    const char done = 1;
    while (write(answers, &done, 1) < 0 && errno == EINTR) {
    }
  }
  // A copy of the installer: none of its exit handlers is this process's to run.
  _exit(0);
}

}  // namespace

bool start_crash_watcher(CrashNoteReader reader) {
  int notes[2];
  int answers[2];
  if (platform::open_pipe(notes) != 0) return false;
  if (platform::open_pipe(answers) != 0) {
    close(notes[0]);
    close(notes[1]);
    return false;
  }
  const pid_t process = getpid();
  const pid_t watcher = fork();
  if (watcher == 0) {
    close(notes[1]);
    close(answers[0]);
    watch(notes[0], answers[1], process, reader);
  }
  close(notes[0]);
  close(answers[1]);
  if (watcher < 0) {
    close(notes[1]);
    close(answers[0]);
    return false;
  }
  note_pipe = notes[1];
  answer_pipe = answers[0];
  return true;
}

void hand_to_crash_watcher(const CrashNote& note) {
  if (note_pipe < 0) return;
  // A watcher that has gone must not end the process with SIGPIPE instead of
  // its own failure.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  const auto* bytes = reinterpret_cast<const char*>(&note);
  std::size_t done = 0;
  while (done < sizeof note) {
    const ssize_t written = write(note_pipe, bytes + done, sizeof note - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
  char answer;
  while (read(answer_pipe, &answer, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace installer
