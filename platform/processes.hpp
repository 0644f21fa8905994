#pragma once
// Ties a program the installer starts to the installer's life, where the
// systems differ in how; each platform folder defines it.

#include <spawn.h>
#include <sys/types.h>

namespace installer::platform {

// Called in a child between fork and exec, so it makes async-signal-safe calls
// only: arranges that the child is killed when `parent` ends, by a crash, a
// kill or a normal exit, so that nothing it does outlives the one who waits
// for it. Runs as long as the forking thread waits for the child, as it must.
// False when `parent` has already ended, or the tie cannot be made: the child
// then must not run.
bool end_with_parent(pid_t parent);

// A started program gets the standard streams and nothing else of the
// installer's: the libraries it uses (the HTTP client's sockets among them)
// open descriptors it cannot mark close-on-exec itself.
// In a child between fork and exec, async-signal-safe: marks every descriptor
// above the standard streams close-on-exec, so that those the child still
// needs until the exec (the pipe that reports a failed one) stay usable.
// False when the system cannot.
bool close_above_standard_streams_on_exec();
// For posix_spawn: `actions` close every descriptor above the standard
// streams once their other steps are done. 0, or the errno.
int spawn_closes_above_standard_streams(posix_spawn_file_actions_t* actions);

}  // namespace installer::platform
