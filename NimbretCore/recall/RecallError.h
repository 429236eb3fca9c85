#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace nimbret {

// A recall that cannot search with the vector it was given: the embedder gave none, or one whose length is
// not the vector index's. `what()` says which, in English.
class RecallError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;

    // The embedder answered a query text with no vector.
    static RecallError missingVector();
    // A query vector of `length` values for an index of vectors of `dimension` values.
    static RecallError wrongLength(std::size_t length, std::size_t dimension);
};

}  // namespace nimbret
