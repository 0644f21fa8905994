#include "platform/fatal_signals.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

// Local unwinding only: the handler walks its own process's stack.
#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace installer::platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
// Room for the unwinder, which runs on this stack when the thread's own is full.
constexpr std::size_t kSignalStackSize = 256 * 1024;

std::atomic<FatalSignalSink> installed_sink{nullptr};

// The failing thread's stack as the signal's context left it.
void collect_frames(void* context, FatalSignal& signal) {
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, static_cast<unw_context_t*>(context), UNW_INIT_SIGNAL_FRAME) != 0) {
    return;
  }
  do {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) return;
    signal.frames[signal.frame_count++] = ip;
  } while (signal.frame_count < kMaxFaultFrames && unw_step(&cursor) > 0);
}

// The default action ends the process with the signal's own status once the
// handler returns: the signal is blocked while it runs and waits until then.
void end_with(int number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(number, &default_action, nullptr);
  raise(number);
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  FatalSignal signal;
  signal.number = number;
  // Positive codes are the kernel's own, for a fault; the others say who sent it.
  signal.has_address = info != nullptr && info->si_code > 0;
  if (signal.has_address) signal.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  collect_frames(context, signal);
  if (const FatalSignalSink sink = installed_sink.load()) sink(signal);
  end_with(number);
}

// One per thread that has one; unmapped when the thread ends.
class SignalStack {
 public:
  SignalStack() {
    const long page = sysconf(_SC_PAGESIZE);
    void* memory = mmap(nullptr, kSignalStackSize + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    // A guard page below, so that an overflow of this stack faults too.
    mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kSignalStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, kSignalStackSize + page);
      return;
    }
    memory_ = memory;
    size_ = kSignalStackSize + page;
  }
  ~SignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, size_);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

void catch_fatal_signals(FatalSignalSink sink) {
  give_thread_signal_stack();
  installed_sink.store(sink);
  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int number : kFatalSignals) sigaction(number, &action, nullptr);
}

void give_thread_signal_stack() { thread_local SignalStack stack; }

const char* signal_name(int number) {
  switch (number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

}  // namespace installer::platform
