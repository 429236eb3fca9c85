// ctest runs many test processes at once; with libtorch's default of one intra-op thread per core each, the
// machine is oversubscribed and the many small parallel regions of the tiny test models mostly wait on
// one another. One intra-op thread per test process keeps every test quick; the kernels' results do not
// depend on the thread count.
#include <ATen/Parallel.h>

namespace {

const bool kOneIntraOpThread = [] {
    at::set_num_threads(1);
    return true;
}();

}  // namespace
