#pragma once

#include <zip.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/TemporaryFolder.h"

namespace nimbret::testsupport {

// The bytes of a zip archive of the given entries (name, content), deflated, written with libzip.
inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    TemporaryFolder folder;
    const std::string path = (folder / "archive.zip").string();
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("couldn't create a zip archive");
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        if (!source || zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(zip);
            throw std::runtime_error("couldn't add to a zip archive");
        }
    }
    if (zip_close(zip) != 0) throw std::runtime_error("couldn't write a zip archive");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace nimbret::testsupport
