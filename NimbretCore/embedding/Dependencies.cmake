# The hashing embedder's word splitting and case mapping.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(NimbretCore PUBLIC PkgConfig::ICU_UC)

# The model catalogue's models folder, ending in "/models/". A descriptor's base URL must be this prefix
# followed by the model identifier and "/". The default names a reserved host that never resolves, so no build
# reaches a real host by accident.
set(NIMBRET_MODEL_CATALOGUE "https://catalogue.nimbret.invalid/models/" CACHE STRING
    "HTTPS address of the model catalogue's models folder, ending in /models/")
if(NOT NIMBRET_MODEL_CATALOGUE MATCHES "/models/$")
    message(FATAL_ERROR "NIMBRET_MODEL_CATALOGUE must end in /models/")
endif()
target_compile_definitions(NimbretCore PUBLIC NIMBRET_MODEL_CATALOGUE="${NIMBRET_MODEL_CATALOGUE}")
