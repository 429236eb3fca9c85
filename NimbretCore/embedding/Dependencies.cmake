# The hashing embedder's word splitting and case mapping.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(NimbretCore PUBLIC PkgConfig::ICU_UC)
