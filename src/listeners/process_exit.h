// Ending the process at once, for the shutdown command and for a listener
// that cannot be opened.
//
// Exit flushes the process logger and standard output, then calls _exit:
// exit() would run static destructors under threads that are still running.
// Tests replace the action to observe it (it must then return).
#pragma once

#include <chrono>
#include <functional>

namespace fenwary::listeners {

void Exit(int status);

// The work that must be kept before the process ends: the catalogue's
// changes since the last write-back. Registered once the catalogue has been
// loaded; until then nothing is flushed (an empty catalogue must never be
// written over the stored one).
void SetFinalFlush(std::function<void()> fn);
// Runs the registered flush once per process, waiting at most `bound`;
// later calls return at once. Exit(0) runs it before ending the process.
void RunFinalFlush(std::chrono::milliseconds bound = std::chrono::seconds(10));

// Replaces what Exit does; an empty function restores the real exit.
void SetExitForTest(std::function<void(int)> fn);

}  // namespace fenwary::listeners
