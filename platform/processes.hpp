#pragma once
// Ties a program the installer starts to the installer's life, where the
// systems differ in how; each platform folder defines it.

#include <sys/types.h>

namespace installer::platform {

// Called in a child between fork and exec, so it makes async-signal-safe calls
// only: arranges that the child is killed when `parent` ends, by a crash, a
// kill or a normal exit, so that nothing it does outlives the one who waits
// for it. Runs as long as the forking thread waits for the child, as it must.
// False when `parent` has already ended, or the tie cannot be made: the child
// then must not run.
bool end_with_parent(pid_t parent);

}  // namespace installer::platform
