#include "EmbeddingGemma2/tensor/PanelMatrix.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "support/RoundingBounds.h"

namespace nimbret {
namespace {

struct Case {
    std::int64_t rows, columns, inputRows;
    at::ScalarType held;
};

class PanelMatrixTest : public ::testing::Test {
  protected:
    void TearDown() override {
        PanelMatrix::useVectorKernels(true);
        ComputeThreads::join(ComputeThreads::currentTeam());
    }
    c10::InferenceMode inference;
};

// Every element is the product's sum in floats, on the vector and the portable kernels: panels cut short
// by rows that are not a multiple of 16, tiles of fewer rows than the kernel's, a single column, and inputs
// of several blocks of rows.
TEST_F(PanelMatrixTest, MultipliesByTheHeldValuesOnEveryKernel) {
    const Case cases[] = {{64, 128, 16, at::kBFloat16}, {37, 96, 5, at::kBFloat16},
                          {16, 1, 1, at::kFloat},       {50, 300, 7, at::kFloat},
                          {33, 64, 400, at::kBFloat16}, {2048, 512, 13, at::kBFloat16}};
    for (const bool vector : {true, false}) {
        PanelMatrix::useVectorKernels(vector);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.columns << " by " << c.inputRows
                                              << " rows, vector kernels " << PanelMatrix::vectorKernels());
            const at::Tensor weight = at::randn({c.rows, c.columns}).to(c.held);
            const PanelMatrix panels = PanelMatrix::of(weight);
            EXPECT_EQ(panels.rows(), c.rows);
            EXPECT_EQ(panels.columns(), c.columns);
            EXPECT_EQ(panels.type(), c.held);
            const at::Tensor x = at::randn({1, c.inputRows, c.columns});
            const at::Tensor y = panels.times(x);
            EXPECT_EQ(y.sizes().vec(), (std::vector<std::int64_t>{1, c.inputRows, c.rows}));
            EXPECT_TRUE(y.is_contiguous());
            EXPECT_TRUE(rounding::isProduct(y, x, weight.to(at::kFloat), at::kFloat));
        }
    }
}

// However many threads share a product out, each element is the same one sum.
TEST_F(PanelMatrixTest, TheResultDoesNotDependOnTheTeam) {
    const PanelMatrix panels = PanelMatrix::of(at::randn({200, 700}).to(at::kBFloat16));
    const at::Tensor x = at::randn({90, 700});
    ComputeThreads::join(1);
    const at::Tensor alone = panels.times(x);
    ComputeThreads::join(4);
    EXPECT_TRUE(at::equal(panels.times(x), alone));
}

TEST_F(PanelMatrixTest, RefusesWhatItCannotHoldOrMultiply) {
    EXPECT_THROW(PanelMatrix::of(at::randn({16})), std::invalid_argument);
    EXPECT_THROW(PanelMatrix::of(at::randn({0, 8})), std::invalid_argument);
    EXPECT_THROW(PanelMatrix::of(at::ones({4, 8}, at::kInt)), std::invalid_argument);
    const PanelMatrix panels = PanelMatrix::of(at::randn({4, 8}));
    EXPECT_THROW(panels.times(at::randn({2, 7})), std::invalid_argument);
    EXPECT_THROW(panels.times(at::randn({2, 8}).to(at::kBFloat16)), std::invalid_argument);
    EXPECT_EQ(panels.times(at::randn({0, 8})).sizes().vec(), (std::vector<std::int64_t>{0, 4}));
}

}  // namespace
}  // namespace nimbret
