/*
 * Sums weighted evidence into log-odds and maps the sum to a probability with the logistic
 * function.
 */
#include "NimbretCore/recall/Confidence.h"

#include <algorithm>
#include <cmath>

namespace nimbret {

double Confidence::estimate(const Features& f) {
    // A score of 4 alone starts at 4.4 - 6.5 = -2.1, about 0.11.
    double x = std::min(f.zScore, 6.0) * 1.1 - 6.5;
    if (f.cosine - 0.62 >= 0) x += (f.cosine - 0.62) * 12;
    if (f.agreement) x += 0.5;
    if (f.entityHit) x += 1;
    x += (f.forgotten - 0.5) * 0.4;
    if (f.novelty < 1) x -= 0.6;
    if (f.recallIntent) x += std::clamp(f.zScore - 4, 0.0, 1.0);
    return 1 / (1 + std::exp(-x));
}

}  // namespace nimbret
