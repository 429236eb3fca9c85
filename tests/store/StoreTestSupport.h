/*
 * Builds sample items and reads permission bits for the store tests. The two item builders fill an
 * Item from fixed values plus their arguments and touch no file or store, so equal arguments give
 * equal items.
 */
#pragma once

// Items for the store tests to record, and the permission bits of the files the stores make.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include "NimbretCore/records/Item.h"
#include "platform/foundation/URL.h"
#include "support/TemporaryFolder.h"

namespace nimbret::testsupport {

// The permission bits of `path` (which must exist).
inline unsigned permissions(const std::filesystem::path& path) {
    // Zeroed first because EXPECT_EQ doesn't stop the function: after a failed stat the result is
    // 0.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The title is the last part of the path, so "/a/b.txt" gives "b.txt". The path is only parsed, so
// no such file need exist.
inline Item fileItem(const std::string& path, ItemKind kind = ItemKind::document, double modified = 1000) {
    Item item;
    item.source = ItemSource::file;
    item.path = path;
    item.kind = kind;
    item.title = std::filesystem::path(path).filename().string();
    item.size = 100;
    item.created = Date::fromUnixSeconds(500);
    item.modified = Date::fromUnixSeconds(modified);
    return item;
}

// A suffix makes the item an image of the same message: row 7 with "/a" gives path "messages:7/a"
// but still refers to "guid-7".
inline Item messageItem(std::int64_t rowID, const std::string& suffix = "") {
    Item item;
    item.source = ItemSource::messages;
    item.path = "messages:" + std::to_string(rowID) + suffix;
    item.kind = suffix.empty() ? ItemKind::message : ItemKind::image;
    item.title = "Message";
    item.size = 10;
    item.created = Date::fromUnixSeconds(500);
    item.modified = Date::fromUnixSeconds(600);
    item.message = MessageReference{rowID, "guid-" + std::to_string(rowID), 3, std::nullopt, std::nullopt};
    return item;
}

}  // namespace nimbret::testsupport
