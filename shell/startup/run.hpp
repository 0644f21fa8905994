#pragma once

namespace installer {

// The installer's process from start to the end of its event loop; answers
// the exit status.
int run();

}  // namespace installer
