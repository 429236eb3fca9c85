/*
 * Loads two word lists from disk into hash sets: each file is read whole, unpacked if its
 * extension is ".gz", and split into lines that are copied into a set. A failed read or a damaged
 * archive becomes an empty string, and so an empty set instead of an error.
 */
#include "platform/language/EnglishWords.h"

#include <zlib.h>

namespace nimbret {

namespace {

// 16 MiB, used both for reading the file and for the unpacked text, because a small gzip file can
// expand to many times its size.
constexpr std::size_t listLimit = 16u << 20;

// The contents of a gzip file; empty when the data are not gzip or are damaged.
std::string gunzipped(std::string_view compressed) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {};
    std::string out;
    char buffer[1 << 16];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Borrowing an error status ends the loop and makes the final check discard the oversized
        // output.
        if (out.size() > listLimit) status = Z_MEM_ERROR;
    }
    inflateEnd(&stream);
    // Truncated input stops with a status other than Z_STREAM_END, so a partial list is never
    // returned.
    return status == Z_STREAM_END ? out : std::string();
}

std::string readList(const files::FileSystem& fileSystem, const std::filesystem::path& file) {
    std::string bytes;
    try {
        bytes = fileSystem.readFile(file, listLimit);
    } catch (const std::exception&) {
        return {};
    }
    return file.extension() == ".gz" ? gunzipped(bytes) : bytes;
}

template <class Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) visit(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::shared_ptr<const EnglishWords> EnglishWords::load(const EnglishWordsLocations& locations,
                                                       const files::FileSystem& fileSystem) {
    auto words = std::make_shared<EnglishWords>();
    // The string from readList() lives until this call ends, which keeps the views valid while
    // emplace copies them.
    forEachLine(readList(fileSystem, locations.dictionary), [&](std::string_view word) {
        // Possessives ("Ada's") add nothing the bare word does not say.
        if (word.ends_with("'s")) return;
        // Reading word[0] relies on forEachLine() skipping empty lines.
        const unsigned char first = static_cast<unsigned char>(word[0]);
        if (first >= 'A' && first <= 'Z') {
            words->proper_.emplace(word);
        } else {
            words->ordinary_.emplace(word);
        }
    });
    forEachLine(readList(fileSystem, locations.givenNames),
                [&](std::string_view name) { words->givenNames_.emplace(name); });
    return words;
}

std::shared_ptr<const EnglishWords> EnglishWords::shared() {
    static const std::shared_ptr<const EnglishWords> instance = load(EnglishWordsLocations{});
    return instance;
}

}  // namespace nimbret
