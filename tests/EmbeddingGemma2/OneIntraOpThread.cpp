// ctest runs many test processes at once; with libtorch's default of one intra-op thread per core each, the
// machine is oversubscribed and the many small parallel regions of the tiny test models mostly wait on
// one another. One intra-op thread per test process keeps every test quick; the kernels' results do not
// depend on the thread count. The network's own thread decision reads NIMBRET_THREADS at its first forward
// pass, so the variable says the same (unless the caller set it).
#include <cstdlib>

#include <ATen/Parallel.h>

namespace {

const bool kOneIntraOpThread = [] {
    ::setenv("NIMBRET_THREADS", "1", 0);
    at::set_num_threads(1);
    return true;
}();

}  // namespace
