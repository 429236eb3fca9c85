// The picture query: the vector of the picture on screen, from the index, the cache or the file itself.

#include <algorithm>
#include <cstdint>
#include <span>

#include "NimbretCore/indexing/Extractor.h"
#include "NimbretCore/indexing/FileNames.h"
#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/recall/QueryBuilder.h"
#include "NimbretCore/recall/RecallStages.h"
#include "platform/documents/ImageDecoding.h"
#include "platform/files/FileError.h"
#include "platform/files/ResourceValues.h"
#include "platform/text/CaseMapping.h"

namespace nimbret {

namespace {

// The file's content modification date; absent when it cannot be read.
std::optional<Date> modificationDate(const std::string& path) {
    try {
        return files::resourceValues(path).contentModificationDate;
    } catch (const files::FileError&) {
        return std::nullopt;
    }
}

// The picture in the regular file at `path`, upright, its longer side at most Extractor::pictureSize. The
// path comes from the app on the other end of the connection: a symbolic link, a pipe, a device or a file
// larger than Recall::largestPictureFile gives nothing, so that no such path can block the engine or exhaust
// its memory. What is decoded is what was opened and checked.
Picture loadPicture(const files::FileSystem& disk, const std::string& path) {
    std::string bytes;
    try {
        bytes = disk.readFileWithoutFollowing(path, Recall::largestPictureFile);
    } catch (const files::FileError&) {
        return nullptr;
    }
    DecodeOptions options;
    options.applyOrientation = true;
    options.maxPixelSize = static_cast<std::int64_t>(Extractor::pictureSize);
    try {
        return decodeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                           options);
    } catch (const ImageError&) {
        return nullptr;
    }
}

}  // namespace

std::optional<std::vector<float>> Recall::pictureVector(const ContextSnapshot& snapshot) const {
    if (!snapshot.documentPath) return std::nullopt;
    const std::string& path = *snapshot.documentPath;
    const auto kind = FileScanner::kindForExtension(filenames::extension(filenames::lastComponent(path)));
    if (kind != ItemKind::image || !embedder_->supportsImages()) return std::nullopt;
    const auto dimension = static_cast<std::size_t>(embedder_->dimension());

    if (const std::optional<Item> item = store_->item(path)) {
        const std::vector<IndexStore::UnitVector> units = store_->units(item->id);
        const auto image = std::find_if(units.begin(), units.end(), [](const IndexStore::UnitVector& unit) {
            return unit.unit.kind == UnitKind::image;
        });
        if (image != units.end() && image->vector.size() == dimension) return image->vector;
    }

    if (!mayOpen_(path)) return std::nullopt;
    const std::optional<Date> modified = modificationDate(path);
    if (auto cached = pictures_->vector(path, modified)) return cached;

    const Picture picture = loadPicture(*files_, path);
    if (!picture) return std::nullopt;
    const std::size_t longer = std::max(picture->width(), picture->height());
    const std::size_t shorter = std::min(picture->width(), picture->height());
    if (longer < Extractor::smallestLongerSide || shorter < Extractor::smallestShorterSide) {
        return std::nullopt;
    }

    std::vector<std::vector<float>> embedded = embedder_->embedImages({picture});
    if (embedded.empty() || embedded.front().size() != dimension) return std::nullopt;
    pictures_->replace({path, modified, embedded.front()});
    return std::move(embedded.front());
}

bool Recall::titleNamesDocument(std::string_view title, std::string_view path, std::string_view app) {
    const std::string cleaned = lowercased(QueryBuilder::cleanTitle(title, app));
    const std::string name = lowercased(filenames::lastComponent(path));
    return cleaned.empty() || cleaned == name || cleaned == filenames::withoutExtension(name);
}

std::vector<float> Recall::Stages::mixed(const std::vector<float>& text,
                                         const std::vector<float>& picture) const {
    const auto w = static_cast<float>(recall_.settings_.pictureWeight);
    const std::size_t n = std::min(text.size(), picture.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = (1 - w) * text[i] + w * picture[i];
    return l2Normalized(std::move(out));
}

}  // namespace nimbret
