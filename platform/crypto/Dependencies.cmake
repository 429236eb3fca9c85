target_link_libraries(nimbret_platform PRIVATE OpenSSL::Crypto)
