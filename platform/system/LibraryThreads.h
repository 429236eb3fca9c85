#pragma once

namespace nimbret {

// The threaded libraries under the tensor library read some settings only once, when they are loaded with
// the program, before main runs:
// - the OpenMP runtime spins at its barriers unless OMP_WAIT_POLICY says otherwise, and the spinning threads
//   take CPUs a machine with other work needs. Waiting passively, a thread sleeps at once, and waking a
//   team of sleeping threads at each of the hundreds of parallel regions of a pass costs more than the
//   pass's own work on a few hundred tokens. So a waiting thread first spins briefly (GOMP_SPINCOUNT,
//   kBarrierSpins), long enough to span the gap between two regions of a pass and short enough that the
//   threads sleep as soon as the pass has ended (forward_profile's pass times show it; a GOMP_SPINCOUNT in
//   its environment replaces kBarrierSpins);
// - OpenBLAS starts its thread pool at load, sized by OPENBLAS_NUM_THREADS or the CPUs; a process that must
//   restrict itself before any other thread runs (the sandbox) can't have that pool yet.
inline constexpr const char* kBarrierSpins = "10000";

enum class BlasThreads {
    atLoad,    // OpenBLAS starts its pool as it is loaded
    deferred,  // OpenBLAS starts with one thread (OPENBLAS_NUM_THREADS=1) until setBlasThreads
};

// A program that runs the network calls this first thing in main: unless the environment holds
// OMP_WAIT_POLICY=PASSIVE and a GOMP_SPINCOUNT (and, with BlasThreads::deferred, OPENBLAS_NUM_THREADS=1), it
// sets them (GOMP_SPINCOUNT to kBarrierSpins where it has none) and runs the program again (/proc/self/exe
// with `argv`: same process id, same open descriptors), so it returns only in a process whose libraries were
// loaded with them — or, when the program can't be run again, in this one with the error on standard error.
void runWithPassiveWaits(char** argv, BlasThreads blas = BlasThreads::atLoad);

// Sets the threads that OpenBLAS computes a product on, for the whole process (its openblas_set_num_threads,
// when the BLAS library in use is OpenBLAS; nothing otherwise). Threads it adds to its pool are started by
// the calling thread, so they share its restrictions.
void setBlasThreads(int count);

}  // namespace nimbret
