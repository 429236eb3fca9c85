#include "NimbretCore/recall/ContextSnapshotPicture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "NimbretCore/indexing/FileScanner.h"

namespace nimbret {
namespace {

TEST(ContextSnapshotPicture, ShowsPictureByThePathExtension) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"/home/me/IMG_1.JPG", true}, {"/home/me/shot.heic", true}, {"/home/me/a.b/photo.webp", true},
        {"/home/me/doc.pdf", false},  {"/home/me/x.tar.gz", false}, {"/home/me/README", false},
        {"/home/me/jpg", false},      {std::nullopt, false},        {"", false},
    };
    for (const auto& [path, picture] : cases) {
        ContextSnapshot s;
        s.documentPath = path;
        EXPECT_EQ(showsPicture(s), picture) << path.value_or("(absent)");
    }
}

// The shown document is a picture exactly when the file source would index the same path as an image: a
// hidden file named ".jpg" has no extension to either, and a dot in a folder's name is no extension.
TEST(ContextSnapshotPicture, ReadsThePathAsTheFileSourceDoes) {
    const std::pair<std::string, bool> cases[] = {
        {"/home/u/.jpg", false},     {"a.JPG", true},
        {"a.tar.gz", false},         {"noext", false},
        {"/home/u/x.d/file", false}, {"/home/u/x.jpg/file", false},
        {"/home/u/.x.png", true},
    };
    for (const auto& [path, picture] : cases) {
        ContextSnapshot s;
        s.documentPath = path;
        EXPECT_EQ(showsPicture(s), picture) << path;
        EXPECT_EQ(FileScanner::kindForPath(path) == ItemKind::image, picture) << path;
    }
}

}  // namespace
}  // namespace nimbret
