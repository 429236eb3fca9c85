// The main of the test binaries that run the network: their tests run in a process whose OpenMP threads wait
// as the services' threads do (runWithPassiveWaits), not spinning at each barrier for milliseconds while
// ctest runs other test processes beside them.

#include <gtest/gtest.h>

#include "platform/system/LibraryThreads.h"

int main(int argc, char** argv) {
    nimbret::runWithPassiveWaits(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
