#pragma once

#include <exception>
#include <string>

namespace nimbret {

// The text a reply carries for a thrown error: its what(), or a general sentence for an exception that is
// no std::exception.
std::string errorDescription(const std::exception_ptr& error);

}  // namespace nimbret
