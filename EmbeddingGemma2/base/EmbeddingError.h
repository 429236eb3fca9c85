#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace nimbret {

// The one error of the embedding network and of the Gemma embedder. Its single case, `invalid`, carries a
// fixed English message; `what()` is that message and nothing else.
class EmbeddingError : public std::runtime_error {
  public:
    static EmbeddingError invalid(std::string message) { return EmbeddingError(std::move(message)); }

  private:
    explicit EmbeddingError(std::string message) : std::runtime_error(std::move(message)) {}
};

}  // namespace nimbret
