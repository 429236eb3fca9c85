# The desktop's record of recently used files is XML.
find_package(LibXml2 REQUIRED)
target_link_libraries(nimbret_platform PRIVATE LibXml2::LibXml2)
