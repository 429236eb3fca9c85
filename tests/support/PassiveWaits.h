#pragma once

// libgomp spins actively at its barriers unless told otherwise, and reads that setting only when it is
// loaded; on a machine with other work those spinning threads cost several times a forward pass. Every
// benchmark that runs the network calls this first thing in main: it runs the program again with passive
// waiting unless the caller chose a policy, and returns in the process that has one.

#include <unistd.h>

#include <cstdlib>

namespace nimbret::testsupport {

inline void runWithPassiveWaits(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    ::execv("/proc/self/exe", argv);
}

}  // namespace nimbret::testsupport
