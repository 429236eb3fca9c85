/*
 * Builds the two errors about the query vector; the one for a wrong length states both sizes, such
 * as 384 against 768.
 */
#include "NimbretCore/recall/RecallError.h"

namespace nimbret {

RecallError RecallError::missingVector() {
    return RecallError("Couldn't search: the embedding model gave no vector for the query.");
}

RecallError RecallError::wrongLength(std::size_t length, std::size_t dimension) {
    return RecallError("Couldn't search: the query vector has " + std::to_string(length) +
                       " values, but the index holds vectors of " + std::to_string(dimension) + ".");
}

}  // namespace nimbret
