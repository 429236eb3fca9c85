#pragma once

#include <string>
#include <utility>
#include <vector>

#include "NimbretCore/records/Locator.h"
#include "platform/documents/BitmapImage.h"

namespace nimbret {

// What the extractor takes from one item: the texts to embed, each with the locator that says where it lies
// in the item, and the pictures to embed, each with its locator and the text recognised in it. The indexer
// turns every text into a text unit and every picture into an image unit. A plain value; both lists keep
// item order.
struct Extraction {
    struct Text {
        Locator locator = Locator::whole();
        std::string text;

        bool operator==(const Text&) const = default;
    };

    struct Image {
        Locator locator = Locator::whole();
        Picture image;     // never null in an extraction the extractor made
        std::string text;  // the text recognised in the picture; may be empty
    };

    std::vector<Text> texts;
    std::vector<Image> images;

    // True when both lists are empty.
    bool isEmpty() const { return texts.empty() && images.empty(); }
};

}  // namespace nimbret
