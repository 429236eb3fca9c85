pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
target_link_libraries(nimbret_platform PUBLIC PkgConfig::ICU)
