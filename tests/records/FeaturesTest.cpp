/*
 * Pins the exact JSON of a Features value, its decoding, and the errors for missing keys and NaN.
 */
#include "NimbretCore/records/Features.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nimbret {
namespace {

TEST(Features, EncodesAllNineKeysAndDefaultsRecallIntent) {
    Features f{0.5, 1.25, true, false, 3, 0.01, 0, 0.75, false};
    EXPECT_EQ(json::encodeText(f),
              R"({"cosine":0.5,"zScore":1.25,"agreement":true,"entityHit":false,"daysSinceTouched":3.0,)"
              R"("fused":0.01,"forgotten":0.0,"novelty":0.75,"recallIntent":false})");
    // recallIntent is left out here and reads as false, matching f. Whole numbers are accepted for
    // floating-point members, while leaving out the other keys fails below.
    auto decoded = json::decodeText<Features>(
        R"({"cosine":0.5,"zScore":1.25,"agreement":true,"entityHit":false,"daysSinceTouched":3,"fused":0.01,"forgotten":0,"novelty":0.75})");
    EXPECT_EQ(decoded, f);
    EXPECT_THROW(json::decodeText<Features>(R"({"cosine":0.5})"), json::DecodingError);
}

TEST(Features, NaNScoreFailsEncoding) {
    Features f;
    f.cosine = std::nan("");
    EXPECT_THROW(json::encode(f), json::EncodingError);
}

}  // namespace
}  // namespace nimbret
