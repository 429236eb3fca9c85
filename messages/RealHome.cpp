/*
 * Asks the platform layer for the home folder and caches the string.
 */
#include "messages/RealHome.h"

#include "platform/files/Paths.h"

namespace nimbret::RealHome {

const std::string& path() {
    static const std::string home = files::realHomeDirectory().string();
    return home;
}

}  // namespace nimbret::RealHome
