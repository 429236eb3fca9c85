# HTTP transfers.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(nimbret_platform PUBLIC PkgConfig::LIBCURL)

# Plain HTTP to a loopback address, which the download tests' local server speaks. A session accepts it only
# when built with this option and asked to by its configuration; without it every transfer is HTTPS. On by
# default only in builds that build the tests.
option(NIMBRET_ALLOW_LOOPBACK_HTTP "Let HTTP sessions that ask for it use plain HTTP to loopback addresses"
       ${NIMBRET_BUILD_TESTS})
if(NIMBRET_ALLOW_LOOPBACK_HTTP)
    target_compile_definitions(nimbret_platform PUBLIC NIMBRET_ALLOW_LOOPBACK_HTTP=1)
endif()
