#pragma once
// The signals that end a process on a fault (a bad pointer, an illegal
// instruction, a division trap, an abort, a stack overflow, a forbidden system
// call), caught on the thread they hit. Whatever runs while one is handled may
// only do what is safe in a signal handler: no allocation, no lock.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace installer::platform {

inline constexpr std::size_t kMaxFaultFrames = 64;

struct FatalSignal {
  int number = 0;
  // Where the fault was; a signal that another process or `abort` sent has none.
  bool has_address = false;
  std::uintptr_t address = 0;
  // The code addresses of the failing thread's stack, innermost first: the
  // first is the instruction that failed, the others are return addresses.
  std::uint32_t frame_count = 0;
  std::uintptr_t frames[kMaxFaultFrames] = {};
};

// Runs on the thread the signal hit, inside its handler.
using FatalSignalSink = void (*)(const FatalSignal&);

// From here on, each fatal signal reaches `sink`; when it returns, the process
// ends with the signal's usual status. Gives the calling thread an alternate
// stack. Called before the web engine starts: the engine installs handlers of
// its own later and passes on to these the signals it does not handle itself.
void catch_fatal_signals(FatalSignalSink sink);

// An alternate stack for the calling thread, so that a stack overflow on it
// still reaches the sink; it goes when the thread ends.
void give_thread_signal_stack();

// The signal's usual name, such as "SIGSEGV".
const char* signal_name(int number);

// Where the failing process failed, read while it still runs: the innermost
// frame of its own code (in its executable, from its own sources rather than
// the system's headers) as FILE:LINE:COLUMN where the executable's debug
// information tells; else the innermost frame in its executable, else the
// innermost frame at all, as the file's name and the offset in it
// ("name+0x1a2b"). For the watcher process: it changes its environment.
std::string fault_location(pid_t process, const FatalSignal& signal);

}  // namespace installer::platform
