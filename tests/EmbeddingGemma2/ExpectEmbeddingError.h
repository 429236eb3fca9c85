#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "EmbeddingGemma2/EmbeddingError.h"

namespace nimbret::testsupport {

// Expects `call` to throw EmbeddingError with exactly `message`.
inline void expectEmbeddingError(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error, expected \"" << message << "\"";
    } catch (const EmbeddingError& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

}  // namespace nimbret::testsupport
