#pragma once

#include <array>

namespace nimbret::testsupport {

// The 40 folder names the file source skips anywhere unless they lie in an included folder.
inline constexpr std::array<const char*, 40> skippedFolderNames{"Library",
                                                                "Applications",
                                                                "Music",
                                                                "Movies",
                                                                "node_modules",
                                                                "bower_components",
                                                                "DerivedData",
                                                                "build",
                                                                "Build",
                                                                "dist",
                                                                "target",
                                                                "out",
                                                                "venv",
                                                                "env",
                                                                "__pycache__",
                                                                "site-packages",
                                                                "Pods",
                                                                "Carthage",
                                                                "vendor",
                                                                "go",
                                                                "Caches",
                                                                "cache",
                                                                "tmp",
                                                                "temp",
                                                                "Logs",
                                                                "logs",
                                                                "jspm_packages",
                                                                "elm-stuff",
                                                                "_build",
                                                                "deps",
                                                                "obj",
                                                                "bin",
                                                                "third_party",
                                                                "third-party",
                                                                "coverage",
                                                                "htmlcov",
                                                                "__MACOSX",
                                                                "bazel-out",
                                                                "cmake-build-debug",
                                                                "cmake-build-release"};

}  // namespace nimbret::testsupport
