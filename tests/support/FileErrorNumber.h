#pragma once

#include <functional>

#include "platform/files/FileError.h"

namespace nimbret::testsupport {

// The error number of the FileError that `call` throws; 0 when it throws none.
inline int errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const files::FileError& error) {
        return error.error();
    }
    return 0;
}

}  // namespace nimbret::testsupport
