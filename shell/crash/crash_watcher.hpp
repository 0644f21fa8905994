#pragma once
// The crash report's own process. Started at launch, it waits for the one
// failure a thread of the installer may tell it of, sends that failure's
// report, and otherwise ends with the installer. The failing thread only
// writes a fixed record into a pipe and waits for the answer, so that a
// signal handler can hand over a fault: what needs memory, locks or the
// network runs in the watcher.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/fatal_signals.hpp"

namespace installer {

struct CrashNote {
  enum class Kind : std::uint32_t { panic, fatal_signal };
  Kind kind = Kind::panic;
  platform::FatalSignal signal;  // for a fatal signal
  // For a panic: its crash text, cut at the end of the buffer.
  std::uint32_t text_size = 0;
  char text[1024] = {};
};

// Runs in the watcher, once, for the first note; `process` is the failing
// process, which waits until this returns.
using CrashNoteReader = void (*)(pid_t process, const CrashNote& note);

// Forks the watcher. Called while the process has one thread: the watcher
// carries on with a copy of the process as it is, and a lock another thread
// held would stay locked in it. False when no watcher could be started.
bool start_crash_watcher(CrashNoteReader reader);

// Hands `note` to the watcher and returns once it has been dealt with, or the
// watcher has gone. Only calls that are safe in a signal handler.
void hand_to_crash_watcher(const CrashNote& note);

}  // namespace installer
