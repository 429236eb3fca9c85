// The sanitizers' defaults for the test binaries of a sanitized build. ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS and TSAN_OPTIONS in the environment still take precedence.

#define NIMBRET_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used)) const char*

// GCC 12's standard library hands std::stable_sort's buffer back with a deallocation that this runtime
// reports as free() of memory from operator new, a mismatch that is not one; other checks stay.
NIMBRET_SANITIZER_HOOK __asan_default_options() {
    return "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks="
           "1:"
           "alloc_dealloc_mismatch=0";
}

NIMBRET_SANITIZER_HOOK __ubsan_default_options() {
    return "print_stacktrace=1";
}

// libx265 (libheif's HEVC encoder, with which the tests write HEIC pictures) keeps an allocation to the end;
// so does fontconfig, through which cairo (the tests' PDFs and text pictures) and the PDF library find fonts.
NIMBRET_SANITIZER_HOOK __lsan_default_suppressions() {
    return "leak:libx265.so\nleak:libfontconfig.so\n";
}

// A data race stops the test at its first report, as the other sanitizers' findings do; a lock-order
// inversion shows where both locks were taken.
NIMBRET_SANITIZER_HOOK __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1";
}
