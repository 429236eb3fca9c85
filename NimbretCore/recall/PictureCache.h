#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"

namespace nimbret {

// The last image embedding recall made for a snapshot's document, so that looking at the same unchanged
// picture again embeds it no more. One per recall, shared by its copies; private to the recall pipeline.
//
// Safe for concurrent use: `mutex_` is held only to look the entry up or to replace it, never while a
// picture is loaded or embedded.
class PictureCache {
  public:
    struct Entry {
        // The document path the vector was made for.
        std::string path;
        // The file's content modification date then; absent when it could not be read.
        std::optional<Date> modified;
        // The image embedding, of the embedder's dimension.
        std::vector<float> vector;
    };

    // The cached vector when the entry has this path and this modification date (two absent dates are equal,
    // an absent and a present one are not), else nothing.
    std::optional<std::vector<float>> vector(const std::string& path,
                                             const std::optional<Date>& modified) const;

    // Makes `entry` the one entry, in place of any earlier one.
    void replace(Entry entry);

  private:
    mutable std::mutex mutex_;
    std::optional<Entry> entry_;  // guarded by mutex_
};

}  // namespace nimbret
