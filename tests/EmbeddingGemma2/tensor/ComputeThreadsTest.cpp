#include "EmbeddingGemma2/tensor/ComputeThreads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace nimbret {
namespace {

TEST(ComputeThreadsTest, TheVariableWinsOnlyWithAUsableCount) {
    struct Case {
        std::optional<std::string_view> variable;
        int available;
        int expected;
    };
    const Case cases[] = {
        {std::nullopt, 8, 8},
        {"3", 8, 3},
        {"12", 8, 12},
        {"1024", 8, 1024},
        {"1025", 8, 8},
        {"0", 8, 8},
        {"-2", 8, 8},
        {"", 8, 8},
        {"4x", 8, 8},
        {" 4", 8, 8},
        {"four", 8, 8},
        {std::nullopt, 0, 1},
        {"99999999999999999999", 4, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComputeThreads::decide(c.variable, c.available), c.expected)
            << (c.variable ? std::string(*c.variable) : "(unset)") << " with " << c.available;
    }
}

TEST(ComputeThreadsTest, TheProcessCountIsDecidedOnceAndPositive) {
    ComputeThreads::apply();
    const int count = ComputeThreads::count();
    EXPECT_GE(count, 1);
    ComputeThreads::apply();
    EXPECT_EQ(ComputeThreads::count(), count);
}

}  // namespace
}  // namespace nimbret
