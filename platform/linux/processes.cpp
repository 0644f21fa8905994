#include "platform/processes.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace installer::platform {

// The kernel sends the signal when the thread that forked the child ends; the
// whole process's end ends that thread too. A parent that ended before the
// call has already handed the child to another, which getppid then names.
bool end_with_parent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;
}

}  // namespace installer::platform
