#pragma once

#include <functional>
#include <string>

#include "platform/foundation/Hash.h"

namespace nimbret {

// A text with its title: the unit of document and passage embedding, and a key of the passage-vector cache.
struct EmbeddingDocument {
    std::string title;  // may be empty
    std::string text;

    bool operator==(const EmbeddingDocument&) const = default;
};

}  // namespace nimbret

template <>
struct std::hash<nimbret::EmbeddingDocument> {
    std::size_t operator()(const nimbret::EmbeddingDocument& document) const noexcept {
        return nimbret::hashValues(document.title, document.text);
    }
};
