// Ending the process at once, for the shutdown command and for a listener
// that cannot be opened.
//
// Exit flushes the process logger and standard output, then calls _exit:
// exit() would run static destructors under threads that are still running.
// Tests replace the action to observe it (it must then return).
#pragma once

#include <functional>

namespace fenwary::listeners {

void Exit(int status);

// Replaces what Exit does; an empty function restores the real exit.
void SetExitForTest(std::function<void(int)> fn);

}  // namespace fenwary::listeners
