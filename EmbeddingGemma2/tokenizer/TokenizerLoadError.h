#pragma once

#include <stdexcept>
#include <string>

namespace nimbret {

// A model folder's tokenizer files can't be used by the general tokenizer: unreadable, malformed JSON, or a
// description it doesn't support. `what()` is the file name, ": " and the reason
// ("tokenizer.json: unsupported normalizer \"NFKC\"").
class TokenizerLoadError : public std::runtime_error {
  public:
    TokenizerLoadError(const std::string& file, const std::string& reason)
        : std::runtime_error(file + ": " + reason), file_(file), reason_(reason) {}

    const std::string& file() const { return file_; }
    const std::string& reason() const { return reason_; }

  private:
    std::string file_;
    std::string reason_;
};

}  // namespace nimbret
