#include "platform/processes.hpp"

#include <linux/close_range.h>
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

bool close_above_standard_streams_on_exec() {
  return ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
}

int spawn_closes_above_standard_streams(posix_spawn_file_actions_t* actions) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

}  // namespace installer::platform
