/*
 * Checks how a FileScanIssue decides from an exception whether permission was denied, and how it
 * is written to and read from JSON. The decision rests on the error code, EACCES or EPERM in the
 * system's category, and not on the message, and it also looks at an error nested inside another.
 */
#include "NimbretCore/indexing/FileScanIssue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "platform/files/FileError.h"

namespace nimbret {
namespace {

bool deniedFor(const std::exception& error) {
    return FileScanIssue("/p", error).permissionDenied();
}

TEST(FileScanIssue, PermissionDeniedFromTheErrorOrTheOneNestedInIt) {
    EXPECT_TRUE(deniedFor(files::FileError("couldn't open", "/p", EACCES)));
    EXPECT_TRUE(deniedFor(files::FileError("couldn't open", "/p", EPERM)));
    EXPECT_TRUE(deniedFor(std::system_error(EACCES, std::system_category())));
    EXPECT_FALSE(deniedFor(files::FileError("couldn't open", "/p", ENOENT)));
    EXPECT_FALSE(deniedFor(files::FileError("couldn't open", "/p", EIO)));
    EXPECT_FALSE(deniedFor(std::runtime_error("permission denied")));
    // Another category's code 13 is not the system's EACCES.
    EXPECT_FALSE(deniedFor(std::system_error(13, std::iostream_category())));
    try {
        // The outer runtime_error has no code, so only unwrapping it can reveal the denial. The
        // nested throw has to happen inside a handler, because throw_with_nested captures the
        // exception being handled at that moment.
        try {
            throw files::FileError("couldn't open", "/p", EACCES);
        } catch (...) {
            std::throw_with_nested(std::runtime_error("scan failed"));
        }
    } catch (const std::exception& wrapped) {
        EXPECT_TRUE(deniedFor(wrapped));
    }
    EXPECT_EQ(FileScanIssue("/p", std::runtime_error("x")).path(), "/p");
}

TEST(FileScanIssue, JsonFormRequiresBothKeys) {
    FileScanIssue issue("/Volumes/Disk", true);
    EXPECT_EQ(json::encodeText(issue), R"({"path":"/Volumes/Disk","permissionDenied":true})");
    EXPECT_EQ(json::decodeText<FileScanIssue>(json::encodeText(issue)), issue);
    EXPECT_NE(issue, FileScanIssue("/Volumes/Disk", false));
    // Neither key has a default: leaving out either one is a decoding error.
    EXPECT_THROW(json::decodeText<FileScanIssue>(R"({"path":"/a"})"), json::DecodingError);
    EXPECT_THROW(json::decodeText<FileScanIssue>(R"({"permissionDenied":false})"), json::DecodingError);
}

}  // namespace
}  // namespace nimbret
