// The sanitizers' defaults for the harnesses. ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS in the
// environment still take precedence.

#define NIMBRET_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used)) const char*

NIMBRET_SANITIZER_HOOK __ubsan_default_options() {
    return "print_stacktrace=1";
}

// libx265 (libheif's HEVC encoder, with which the HEIF harness writes its seeds) keeps an allocation to the
// end; so does fontconfig, through which cairo (the PDF harness's seeds) and the PDF library find fonts.
NIMBRET_SANITIZER_HOOK __lsan_default_suppressions() {
    return "leak:libx265.so\nleak:libfontconfig.so\n";
}
