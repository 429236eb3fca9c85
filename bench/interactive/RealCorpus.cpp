#include "RealCorpus.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "ManualPageText.h"

namespace nimbret::bench {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShortest = 1500;
constexpr std::size_t kLargestSource = 1 << 20;
constexpr std::size_t kFilesPerFolder = 100;
// Parts of one source at most, so that the long change logs do not crowd out the rest.
constexpr int kMostParts = 12;

struct Source {
    fs::path path;
    bool manual = false;
};

bool isDocumentationText(const fs::path& path) {
    std::string name = path.filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
    const std::string where = path.string();
    if (where.find("/examples/") != std::string::npos || name.find("license") != std::string::npos ||
        name.find("copying") != std::string::npos || name.starts_with("changelog.debian"))
        return false;
    for (const char* prefix : {"readme", "news", "faq", "todo", "changelog", "changes", "history"})
        if (name.starts_with(prefix)) return true;
    for (const char* suffix : {".txt", ".md", ".rst"})
        if (name.ends_with(suffix)) return true;
    return false;
}

std::vector<Source> sources() {
    std::vector<Source> found;
    std::error_code error;
    const auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator entry("/usr/share/doc", options, error), end;
         !error && entry != end; entry.increment(error)) {
        if (entry->is_regular_file(error) && isDocumentationText(entry->path()))
            found.push_back({entry->path()});
    }
    for (const char* section : {"man1", "man3", "man5", "man7", "man8"}) {
        error.clear();
        for (fs::directory_iterator entry(fs::path("/usr/share/man") / section, options, error), end;
             !error && entry != end; entry.increment(error)) {
            // The alpha and beta editions of the cloud tools' pages repeat their release pages.
            const std::string name = entry->path().filename().string();
            if (name.starts_with("gcloud_alpha") || name.starts_with("gcloud_beta")) continue;
            if (entry->is_regular_file(error) && !entry->is_symlink(error))
                found.push_back({entry->path(), true});
        }
    }
    std::sort(found.begin(), found.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
    std::shuffle(found.begin(), found.end(), std::mt19937(42));
    return found;
}

// The bytes of a file, uncompressed when it is gzip-compressed (zlib reads plain files as they are), at
// most kLargestSource of them.
std::string readSource(const fs::path& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    std::string bytes(kLargestSource, '\0');
    const int read = gzread(file, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(file);
    bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return bytes;
}

// Mostly letters and spaces, and no NUL byte.
bool isProse(const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;
    std::size_t letters = 0;
    for (const unsigned char c : text) letters += std::isalpha(c) || c == ' ' || c == '\n' || c >= 0x80;
    return letters * 10 >= text.size() * 8;
}

// `text` in parts of at most `limit` bytes, each cut at its last paragraph end, else its last line end,
// in its second half.
std::vector<std::string> parts(const std::string& text, std::size_t limit) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.size();
        if (end - start > limit) {
            const std::size_t last = start + limit;
            end = text.rfind("\n\n", last);
            if (end == std::string::npos || end < start + limit / 2) end = text.rfind('\n', last);
            if (end == std::string::npos || end < start + limit / 2) end = last;
        }
        out.push_back(text.substr(start, end - start));
        start = end;
        while (start < text.size() && text[start] == '\n') ++start;
    }
    return out;
}

// "gzip.1.txt", "bash-README.txt"; a later part of a long source gets its number: "bash.1 (part 2).txt".
std::string fileName(const Source& source, int part) {
    std::string name = source.path.filename().string();
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
    if (!source.manual) {
        // Documentation files are named after their package: "bash-README".
        name = source.path.lexically_relative("/usr/share/doc").begin()->string() + "-" + name;
    }
    std::replace(name.begin(), name.end(), ':', '-');
    if (part > 1) name += " (part " + std::to_string(part) + ")";
    return name + ".txt";
}

}  // namespace

CorpusSummary writeRealCorpus(const fs::path& home, std::size_t files, std::size_t characters) {
    CorpusSummary summary;
    std::unordered_set<std::size_t> seen;
    std::map<bool, std::size_t> written;  // by kind: manual pages or documentation
    for (const Source& source : sources()) {
        std::string text = readSource(source.path);
        if (source.manual) text = manualPageText(text);
        if (text.size() < kShortest || !isProse(text)) continue;
        if (!seen.insert(std::hash<std::string>()(text)).second) continue;
        int part = 0;
        for (const std::string& piece : parts(text, characters)) {
            if (summary.files >= files) return summary;
            if (piece.size() < kShortest) continue;
            if (part == kMostParts) break;
            const std::size_t n = written[source.manual]++;
            const fs::path folder = home / "Documents" / (source.manual ? "Manuals" : "Debian") /
                                    ("shelf-" + std::to_string(n / kFilesPerFolder));
            fs::create_directories(folder);
            const std::string name = fileName(source, ++part);
            fs::path file = folder / name;
            for (int copy = 2; fs::exists(file); ++copy) file = folder / (std::to_string(copy) + "-" + name);
            std::ofstream(file, std::ios::binary) << piece;
            ++summary.files;
            summary.characters += piece.size();
        }
    }
    return summary;
}

}  // namespace nimbret::bench
