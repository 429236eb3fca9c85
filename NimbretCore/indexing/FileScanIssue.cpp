/*
 * Turns a caught error into a path, a permission flag and a readable message, and moves the first
 * two to and from JSON.
 */
#include "NimbretCore/indexing/FileScanIssue.h"

#include <cerrno>
#include <system_error>

namespace nimbret {

namespace {

bool deniesPermission(const std::exception& error) {
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& code = system->code();
        // The errno numbers are compared only within these two categories, since the same number
        // can mean something else in another.
        if (code.category() == std::generic_category() || code.category() == std::system_category()) {
            if (code.value() == EACCES || code.value() == EPERM) return true;
        }
    }
    return false;
}

bool deniesPermissionOrNested(const std::exception& error) {
    if (deniesPermission(error)) return true;
    // The nested error can be reached only by rethrowing it; one level is looked at, not a whole
    // chain.
    auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (nested == nullptr || !nested->nested_ptr()) return false;
    try {
        std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& underlying) {
        return deniesPermission(underlying);
    } catch (...) {
        return false;
    }
}

}  // namespace

FileScanIssue::FileScanIssue(std::string path, const std::exception& error)
    : path_(std::move(path)), permissionDenied_(deniesPermissionOrNested(error)) {
    // The message is built from both fields, so this runs once they are set.
    describe();
}

void FileScanIssue::describe() {
    description_ = (permissionDenied_ ? "Permission to read " : "Couldn’t read ") + path_ +
                   (permissionDenied_ ? " was denied." : ".");
}

namespace json {

Json Coder<FileScanIssue>::encode(const FileScanIssue& value) {
    Json object = Json::object();
    put(object, "path", value.path());
    put(object, "permissionDenied", value.permissionDenied());
    return object;
}

FileScanIssue Coder<FileScanIssue>::decode(const Json& value) {
    auto path = required<std::string>(value, "path");
    // The message is not in the JSON; this constructor builds it again.
    return FileScanIssue(std::move(path), required<bool>(value, "permissionDenied"));
}

}  // namespace json

}  // namespace nimbret
