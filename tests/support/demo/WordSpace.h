#pragma once

// Token vectors in which tokens that keep the same company lie near each other: positive pointwise mutual
// information of the co-occurrence counts of a corpus within a window, reduced by a randomized truncated
// singular value decomposition. A mean of such vectors acts as a bag-of-words embedding of a text.

#include <cstdint>
#include <set>
#include <vector>

#include <ATen/core/Tensor.h>

namespace nimbret::demo {

struct WordSpaceOptions {
    // Tokens up to this far apart count as co-occurring, each pair weighted by 1 / distance.
    int window = 5;
    // Context counts are raised to this power before they become probabilities, which keeps rare contexts
    // from dominating the mutual information.
    double contextSmoothing = 0.75;
    // Only the most frequent context tokens form columns of the count matrix.
    std::int64_t contexts = 20000;
    // Columns of the vectors. Fewer singular directions than that (a small corpus) leave the rest zero.
    std::int64_t dimensions = 767;
    // Power iterations of the randomized decomposition (more sharpen the leading directions).
    int powerIterations = 2;
    std::uint64_t seed = 1;
};

// One row per token id below `vocabularySize`: for each token met in `documents` (token-id lists) and not
// in `ignored`, a unit direction from the decomposition scaled by the token's inverse document frequency,
// log((D + 1) / (df + 1)) / log(D + 1) for D documents, so that tokens found everywhere weigh little; zero
// rows for every other token. Float32, [vocabularySize, options.dimensions]. Throws std::invalid_argument
// for an id outside the vocabulary.
at::Tensor wordVectors(const std::vector<std::vector<std::int64_t>>& documents, std::int64_t vocabularySize,
                       const std::set<std::int64_t>& ignored, const WordSpaceOptions& options = {});

}  // namespace nimbret::demo
