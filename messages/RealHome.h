#pragma once

#include <string>

// The user's real home folder, which a sandboxed process does not see as its own home.
namespace nimbret::RealHome {

// The absolute path of the home folder that the user database records for the process's real user, or the
// process's own home folder when it records none (files::realHomeDirectory). Computed once, by the first
// caller (safe when several threads call at once), and kept for the life of the process.
const std::string& path();

}  // namespace nimbret::RealHome
