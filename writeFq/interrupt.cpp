/*
 * Turns SIGINT and SIGTERM into a run that ends the way a failed run does.
 * installInterruptHandling blocks both signals and starts a detached thread that waits for them
 * with sigwait. When a signal arrives, that thread freezes every registered output so that no file
 * is renamed into place any more. It then writes interruptMessage's line through printRunError and
 * exits.
 */
#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "outputCommit.h"
#include "runChecks.h"

std::string interruptMessage(int signal, const std::vector<std::string>& pending) {
    const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
    std::string line = std::string("interrupted by ") + name + "; the run did not complete";
    if (pending.empty()) return line + "; no output is left under a .partial name";
    line += ": its " + std::to_string(pending.size()) +
            " output file(s) are kept under their .partial names, e.g. " +
            OutputCommit::partialPath(pending.front());
    return line;
}

namespace {

void waitForInterrupt(sigset_t set) {
    int signal = 0;
    // sigwait returns nonzero only when it fails to take a signal, so the loop keeps waiting until
    // one is taken.
    while (sigwait(&set, &signal) != 0) {
    }
    const std::vector<std::string> pending = OutputCommit::freezeAll();
    printRunError(interruptMessage(signal, pending));
    // _exit skips static destructors and atexit handlers, so the other threads' cleanup cannot
    // rename or remove anything after the freeze.
    _exit(128 + signal);
}

}  // namespace

bool installInterruptHandling() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigset_t old;
    if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return false;
    try {
        std::thread(waitForInterrupt, set).detach();
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return false;
    }
    return true;
}
