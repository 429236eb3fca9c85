#pragma once

#include <stdexcept>
#include <string_view>

namespace nimbret {

// The catalogue gave no usable answer for a model file: a response that is not HTTP, or whose status is
// neither 200 nor 206 (a redirect too). `what()` is the user-facing text.
class ModelDownloadError : public std::runtime_error {
  public:
    static constexpr std::string_view domain = "NimbretModelDownload";

    static ModelDownloadError unavailable();

    int code() const { return 1; }

  private:
    using std::runtime_error::runtime_error;
};

}  // namespace nimbret
