/*
 * Builds a zip archive in a growable libzip memory source, then reads that source back into a
 * string. The archive has to be closed before the read, since closing is what writes the entries
 * out. Failures surface as exceptions, with the archive discarded first if it is still open.
 */
#pragma once

#include <zip.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nimbret::testsupport {

// The bytes of a zip archive of the given entries (name, content), deflated, written with libzip in memory.
inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    struct SourceFreer {
        void operator()(zip_source_t* source) const { zip_source_free(source); }
    };
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFreer> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    zip_t* zip = buffer ? zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (!zip) throw std::runtime_error("couldn't create a zip archive");
    // The open archive owns one reference and releases it on close or discard; this second one
    // belongs to the unique_ptr.
    zip_source_keep(buffer.get());  // still needed once the archive is closed: it holds the bytes
    for (const auto& [name, content] : entries) {
        // The last argument 0 leaves the bytes with the caller: libzip neither copies nor frees
        // them, so `entries` must stay alive until zip_close has read them.
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        if (!source || zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            // zip_file_add takes the source over only when it succeeds, so a rejected one is still
            // ours to free.
            zip_source_free(source);
            zip_discard(zip);
            throw std::runtime_error("couldn't add to a zip archive");
        }
    }
    // A failed close leaves the archive open, hence the discard.
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        throw std::runtime_error("couldn't write a zip archive");
    }
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_source_stat(buffer.get(), &status) != 0 || zip_source_open(buffer.get()) != 0)
        throw std::runtime_error("couldn't read a written zip archive");
    std::string bytes(static_cast<std::size_t>(status.size), '\0');
    const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
    zip_source_close(buffer.get());
    if (read != static_cast<zip_int64_t>(bytes.size()))
        throw std::runtime_error("couldn't read a zip archive");
    return bytes;
}

}  // namespace nimbret::testsupport
