# The seccomp filter that refuses network sockets.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
target_link_libraries(nimbret_platform PRIVATE PkgConfig::SECCOMP)
