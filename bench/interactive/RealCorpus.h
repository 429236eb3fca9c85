#pragma once

#include <cstddef>
#include <filesystem>

namespace nimbret::bench {

struct CorpusSummary {
    std::size_t files = 0;
    std::size_t characters = 0;
};

// Writes a home folder of `files` plain-text documents of real English that Debian ships: READMEs, news,
// FAQs and other text files of /usr/share/doc, and manual pages (sections 1, 3, 5, 7 and 8) as readable
// text. The sources are taken in a fixed pseudo-random order, the same on every machine with the same
// packages, and each is cut into documents of at most `characters` at paragraph or line ends (a long
// manual page makes several, up to 12); a source or part of fewer than 1,500 characters, a source that is not
// mostly text, and a repeat of a source taken already are passed over. The files go to folders of at
// most 100 under home/Documents/Debian and home/Documents/Manuals. Returns what it wrote (fewer files when
// the system has fewer sources).
CorpusSummary writeRealCorpus(const std::filesystem::path& home, std::size_t files, std::size_t characters);

}  // namespace nimbret::bench
