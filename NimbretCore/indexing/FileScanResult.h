#pragma once

#include <vector>

#include "NimbretCore/indexing/FileScanIssue.h"
#include "NimbretCore/records/Item.h"

namespace nimbret {

// The result of one walk of the file source: the file items found (each with `id` 0) and the folders and
// files that could not be read.
struct FileScanResult {
    std::vector<Item> items;
    std::vector<FileScanIssue> issues;

    bool operator==(const FileScanResult&) const = default;
};

}  // namespace nimbret
