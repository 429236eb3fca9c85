#pragma once

// Every benchmark that runs the network calls this first thing in main: unless the caller chose an OpenMP
// wait policy, it runs the program again with the services' waiting (nimbret::runWithPassiveWaits), and
// returns in the process that has it.

#include <cstdlib>

#include "platform/system/LibraryThreads.h"

namespace nimbret::testsupport {

inline void runWithPassiveWaits(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
    nimbret::runWithPassiveWaits(argv);
}

}  // namespace nimbret::testsupport
