/*
 * Pulls one entry out of a zip archive held in memory, through libzip. The archive is opened
 * read-only over the caller's bytes, the entry is located by name and its claimed size compared
 * with the limit, then it is inflated piece by piece with the limit tested again on the real size.
 * Failures reported by libzip end in nullopt, and the owning pointers close the entry before the
 * archive.
 */
#include "platform/documents/ZipArchive.h"

#include <zip.h>

#include <memory>

namespace nimbret::documents {

namespace {

struct ArchiveDiscarder {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

constexpr std::size_t readPiece = 1 << 16;

}  // namespace

std::optional<std::string> readZipEntry(std::string_view archive, const char* name, std::size_t limit) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads it in place and does not free it.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return std::nullopt;
    }
    std::unique_ptr<zip_t, ArchiveDiscarder> zip(
        zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!zip) {
        zip_source_free(source);  // not taken over by a failed open
        return std::nullopt;
    }
    const zip_int64_t index = zip_name_locate(zip.get(), name, 0);
    if (index < 0) return std::nullopt;
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &status) != 0) return std::nullopt;
    if (!(status.valid & ZIP_STAT_SIZE) || status.size > limit) return std::nullopt;

    std::unique_ptr<zip_file_t, EntryCloser> entry(
        zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) return std::nullopt;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.size));
    for (;;) {
        // One byte beyond the limit is asked for, so that an oversized entry shows itself. With
        // limit 10, a 10-byte entry reads 10, then asks for 1 and gets 0; an 11-byte one reaches
        // 11 and is refused.
        const std::size_t room = limit + 1 - bytes.size();
        const std::size_t want = room < readPiece ? room : readPiece;
        const std::size_t at = bytes.size();
        bytes.resize(at + want);
        const zip_int64_t count = zip_fread(entry.get(), bytes.data() + at, want);
        if (count < 0) return std::nullopt;  // a damaged stream or a checksum that does not match
        bytes.resize(at + static_cast<std::size_t>(count));
        if (bytes.size() > limit) return std::nullopt;
        if (count == 0) break;
    }
    return bytes;
}

}  // namespace nimbret::documents
