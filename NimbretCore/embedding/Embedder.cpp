/*
 * Supplies the default embedder operations, built on the calls that implementations override, and
 * the scaling of vectors.
 */
#include "NimbretCore/embedding/Embedder.h"

#include <cmath>

namespace nimbret {

std::vector<std::vector<float>> Embedder::embedPassages(
    const std::vector<EmbeddingDocument>& passages) const {
    return embedDocuments(passages);
}

PreparedImageEmbedding Embedder::prepareImage(Picture image) const {
    return {[embedder = shared_from_this(), image = std::move(image)] {
        return std::move(embedder->embedImages({image}).at(0));
    }};
}

std::vector<float> l2Normalized(std::vector<float> vector) {
    float sum = 0;
    for (float value : vector) sum += value * value;
    // The negated test also catches a NaN sum, which `sum <= 0` would let through to the division.
    if (!(sum > 0)) return vector;
    float root = std::sqrt(sum);
    for (float& value : vector) value /= root;
    return vector;
}

}  // namespace nimbret
