// Ending a run on SIGINT or SIGTERM the way a failed run ends: no output is renamed into place any
// more, what was written stays under the ".partial" names, standard error says so, and the process
// exits with 128 + the signal number (130 for SIGINT, 143 for SIGTERM).
#pragma once

#include <string>
#include <vector>

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts later) and
// starts a thread that waits for them. Call once, early in main, before any other thread starts.
// Returns false when the waiting thread cannot be started (the signals are then left as they were).
bool installInterruptHandling();

// The line written to standard error for signal `signal` when `pending` outputs are left under
// their ".partial" names (the first is named).
std::string interruptMessage(int signal, const std::vector<std::string>& pending);
