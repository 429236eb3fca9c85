# Phone numbers come from libphonenumber, whose built-in data (number lengths and dialling rules) is read
# through protobuf-lite; the given-name list ships gzip-compressed (zlib).
find_library(PHONENUMBER_LIBRARY phonenumber REQUIRED)
find_path(PHONENUMBER_INCLUDE_DIR phonenumbers/phonenumbermatcher.h REQUIRED)
pkg_check_modules(PROTOBUF_LITE REQUIRED IMPORTED_TARGET protobuf-lite)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
target_include_directories(nimbret_platform PRIVATE ${PHONENUMBER_INCLUDE_DIR})
target_link_libraries(nimbret_platform PUBLIC ${PHONENUMBER_LIBRARY} PkgConfig::PROTOBUF_LITE PkgConfig::ZLIB)
