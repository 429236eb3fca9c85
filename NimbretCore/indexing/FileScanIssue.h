#pragma once

#include <exception>
#include <string>

#include "platform/json/Json.h"

namespace nimbret {

// A folder or file of the file source that cannot be read. A value; also thrown by
// FileScanner::checkedItem for a file whose whole root is gone.
//
// JSON: {"path": text, "permissionDenied": Boolean}, both keys required on decoding.
class FileScanIssue : public std::exception {
  public:
    FileScanIssue(std::string path, bool permissionDenied)
        : path_(std::move(path)), permissionDenied_(permissionDenied) {
        describe();
    }

    // The issue for `path` from any error: `permissionDenied` is true when the error, or the error nested in
    // it (std::nested_exception), is a std::system_error with EACCES or EPERM; otherwise false.
    FileScanIssue(std::string path, const std::exception& error);

    const std::string& path() const { return path_; }
    bool permissionDenied() const { return permissionDenied_; }

    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const FileScanIssue& other) const {
        return path_ == other.path_ && permissionDenied_ == other.permissionDenied_;
    }

  private:
    void describe();

    std::string path_;
    bool permissionDenied_ = false;
    std::string description_;
};

namespace json {
template <>
struct Coder<FileScanIssue> {
    static Json encode(const FileScanIssue& value);
    static FileScanIssue decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
