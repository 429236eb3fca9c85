#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "EmbeddingGemma2/base/EmbeddingError.h"

namespace nimbret::testsupport {

// The message of the EmbeddingError that `action` throws, or "(no error)" when it returns. Other exceptions
// pass through, so a test sees them as failures of their own.
inline std::string embeddingErrorMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const EmbeddingError& error) {
        return error.what();
    }
    return "(no error)";
}

// Expects `call` to throw EmbeddingError with exactly `message`.
inline void expectEmbeddingError(const std::function<void()>& call, const std::string& message) {
    EXPECT_EQ(embeddingErrorMessage(call), message);
}

}  // namespace nimbret::testsupport
