#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace sonvella {

// Starts `arguments[0]` (a path, not searched in PATH) with the arguments in a new session,
// standard streams on /dev/null, never waited for: the child is reparented to init through an
// intermediate process, so no zombie is left. Throws std::system_error if it cannot start.
void spawnDetached(const std::vector<std::string>& arguments);

// Runs a program and waits for it; returns its exit status (128 + signal when killed).
int runAndWait(const std::vector<std::string>& arguments);

// Moves the calling thread, and every thread it starts afterwards, to the lowest priority the
// system offers: SCHED_IDLE for the processor and the idle class for disk I/O. Call it before
// any thread is started. Throws std::system_error when the scheduler refuses.
void runAtIdlePriority();

// Turns SIGINT, SIGTERM and SIGHUP into a request that long commands poll at their next safe
// point, instead of ending the process in the middle of a write. For executables only.
void stopOnTerminationSignals();
bool terminationRequested();

}  // namespace sonvella
