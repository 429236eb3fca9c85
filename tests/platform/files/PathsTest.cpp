/*
 * Checks where the program finds its folders and resources: the data folder of a service, the
 * user's home, resource bundles and paths with their links resolved. The tests that change
 * environment variables put them back at the end, because the environment is shared by the whole
 * process.
 */
#include "platform/files/Paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "generated/BuildSettings.h"
#include "platform/files/ResourceBundle.h"
#include "support/TemporaryFolder.h"

namespace nimbret::files {
namespace {

TEST(Paths, ServiceContainerFollowsXDGDataHome) {
    // Copied into a string, as setenv may invalidate the pointer from getenv. Unset and empty both
    // become "" and are restored as unset.
    std::string saved = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    EXPECT_EQ(serviceContainer("org.x.engine"), "/tmp/xdg-data/org.x.engine");
    // A relative value does not count, so the default below the home folder applies.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(serviceContainer("org.x.engine"), realHomeDirectory() / ".local/share/org.x.engine");
    if (saved.empty())
        unsetenv("XDG_DATA_HOME");
    else
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(Paths, RealHomeIgnoresHOME) {
    std::string saved = getenv("HOME") ? getenv("HOME") : "";
    auto before = realHomeDirectory();
    setenv("HOME", "/nonexistent-override", 1);
    EXPECT_EQ(realHomeDirectory(), before);
    setenv("HOME", saved.c_str(), 1);
}

TEST(ResourceBundle, FirstCandidateHoldingTheBundleWins) {
    testsupport::TemporaryFolder folder;
    const auto& root = folder.path();
    std::filesystem::create_directories(root / "b" / "X.bundle");
    std::filesystem::create_directories(root / "c" / "X.bundle");
    // "a" lacks the bundle while "b" and "c" both hold it, so the order of the candidates decides.
    EXPECT_EQ(locateBundle({root / "a", "", root / "b", root / "c"}, "X.bundle"), root / "b" / "X.bundle");
    EXPECT_FALSE(locateBundle({root / "a"}, "X.bundle"));
}

TEST(Paths, ResolvedPathFollowsLinksAndParentFolders) {
    namespace fs = std::filesystem;
    testsupport::TemporaryFolder folder;
    // The results below are fully resolved, so they can only equal paths built from a resolved
    // root.
    const fs::path root = *resolvedPath(folder.path());  // the temporary folder may itself lie behind a link
    fs::create_directories(root / "real" / "inner");
    std::ofstream(root / "real" / "inner" / "file") << "x";
    fs::create_directory_symlink(root / "real", root / "linked");
    fs::create_symlink(root / "real" / "inner" / "file", root / "file-link");
    fs::create_symlink(root / "nowhere", root / "dangling");

    EXPECT_EQ(resolvedPath(root / "linked" / "inner" / ".." / "inner" / "file"), root / "real/inner/file");
    EXPECT_EQ(resolvedPath(root / "file-link"), root / "real/inner/file");
    EXPECT_EQ(resolvedPath(root / "linked/"), root / "real");
    // Resolving needs an existing target: a dangling link, a missing name and a path below a
    // regular file all give nothing.
    EXPECT_FALSE(resolvedPath(root / "dangling"));
    EXPECT_FALSE(resolvedPath(root / "real" / "missing"));
    EXPECT_FALSE(resolvedPath(root / "real" / "inner" / "file" / "below"));
}

TEST(ResourceBundle, TheBuildPlacesTheCoreBundleBesideTheExecutables) {
    EXPECT_EQ(coreResourceBundle().filename(), NIMBRET_RESOURCE_BUNDLE_NAME);
    EXPECT_TRUE(std::filesystem::is_directory(coreResourceBundle()));
}

}  // namespace
}  // namespace nimbret::files
