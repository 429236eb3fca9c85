#pragma once

#include <stdexcept>
#include <string>

namespace nimbret {

// The failures that concern the model files. `what()` is the text the user sees.
class ModelAssetError : public std::runtime_error {
  public:
    enum class Kind { checksum, invalidDescriptor, missing };

    // A downloaded file failed its size or digest check; `name` is its file name.
    static ModelAssetError checksum(const std::string& name);
    static ModelAssetError invalidDescriptor();
    static ModelAssetError missing();

    Kind kind() const { return kind_; }
    // The file name of a checksum failure; empty otherwise.
    const std::string& name() const { return name_; }

  private:
    ModelAssetError(Kind kind, std::string name, const std::string& text)
        : std::runtime_error(text), kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;
};

}  // namespace nimbret
