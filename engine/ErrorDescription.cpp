/*
 * Rethrows the held exception to find its type, which the pointer alone doesn't reveal; the
 * pointer must not be null.
 */
#include "engine/ErrorDescription.h"

namespace nimbret {

std::string errorDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
        return "The operation couldn't be completed.";
    }
}

}  // namespace nimbret
