#pragma once

// A models root, a local catalogue serving a model's files and an installer between them, for the installer
// tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "NimbretCore/embedding/ModelAssets.h"
#include "downloads/ModelInstaller.h"
#include "platform/crypto/Sha256.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

namespace nimbret {

inline void PrintTo(const ModelDownloadStatus& status, std::ostream* out) {
    *out << json::encodeText(status);
}

}  // namespace nimbret

namespace nimbret::testsupport {

inline std::string fileContents(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// `size` bytes that differ from one seed to another.
inline std::string patternBytes(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& c : text) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return text;
}

class InstallerFixture : public ::testing::Test {
  protected:
    static constexpr const char* modelID = "test-model";

    void SetUp() override {
#ifndef NIMBRET_ALLOW_LOOPBACK_HTTP
        GTEST_SKIP() << "built without plain HTTP to loopback addresses";
#endif
    }

    std::string prefix() const {
        return server.url("/models/");
    }
    std::string filePath(const std::string& name) const {
        return std::string("/models/") + modelID + "/" + name;
    }

    // Serves `files` (name and contents) and describes them, in that order.
    ModelDescriptor publish(const std::vector<std::pair<std::string, std::string>>& files) {
        ModelDescriptor descriptor{modelID, *URL::parse(prefix() + modelID + "/"), {}};
        for (const auto& [name, bytes] : files) {
            server.serve(filePath(name), bytes);
            descriptor.files.push_back({name, std::int64_t(bytes.size()), hexDigest(Sha256::of(bytes))});
        }
        return descriptor;
    }

    // The three files most tests install: small, large (cut and resumed in the tests) and small.
    ModelDescriptor publishModel() {
        return publish({{"config.json", patternBytes(700, 1)},
                        {"model.safetensors", patternBytes(3 * 1024 * 1024 + 5, 2)},
                        {"tokenizer.json", patternBytes(90'000, 3)}});
    }

    // An installer of `descriptor` under `root`, working on `disk`.
    std::shared_ptr<ModelInstaller> installer(const ModelDescriptor& descriptor,
                                              const files::FileSystem& disk = files::system()) const {
        return std::make_shared<ModelInstaller>(
            descriptor, root.path(), ModelInstaller::Options{prefix(), /*allowsLoopbackHTTP=*/true, &disk});
    }

    // Waits for the installation to end and returns its status.
    static ModelDownloadStatus finished(const ModelInstaller& installer) {
        EXPECT_TRUE(testsupport::waitUntil([&] {
            auto phase = installer.status().phase;
            return phase == ModelDownloadStatus::Phase::ready || phase == ModelDownloadStatus::Phase::failed;
        }));
        return installer.status();
    }

    std::filesystem::path modelFolder() const {
        return root / modelID;
    }
    std::filesystem::path staging() const {
        return root / (std::string(".") + modelID + "-partial");
    }

    // How many requests asked for the file `name`.
    std::size_t requestsFor(const std::string& name) const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.path == filePath(name);
        return count;
    }

    // The names in the models root, sorted.
    std::vector<std::string> rootEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryFolder root;
    LoopbackHttpServer server;
};

}  // namespace nimbret::testsupport
