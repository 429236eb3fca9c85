# Image decoding: one library per file format, and libexif for orientation.
pkg_check_modules(IMAGE_LIBRARIES REQUIRED IMPORTED_TARGET
    libjpeg libpng libgif libtiff-4 libwebp libwebpdemux libheif libexif)
target_link_libraries(nimbret_platform PUBLIC PkgConfig::IMAGE_LIBRARIES)
# Word-processor documents: the zip container and its XML parts.
pkg_check_modules(ZIP_XML REQUIRED IMPORTED_TARGET libzip libxml-2.0)
target_link_libraries(nimbret_platform PUBLIC PkgConfig::ZIP_XML)
# PDF reading and page rendering, and text recognition in pictures.
pkg_check_modules(PDF_OCR REQUIRED IMPORTED_TARGET poppler-cpp tesseract)
target_link_libraries(nimbret_platform PUBLIC PkgConfig::PDF_OCR)
