#pragma once

#include <optional>
#include <string_view>

namespace nimbret {

// The product's version, as the build names it.
std::string_view productVersion();

// Answers a command line whose first argument asks about the program: "--help" (or "-h") prints `usage` and
// "--version" prints `name` and the product's version, each on standard output, and the exit status 0
// comes back; for any other command line nothing is printed and nothing comes back. `usage` ends in a line
// break.
std::optional<int> answerInformationRequest(int argc, char** argv, std::string_view name,
                                            std::string_view usage);

}  // namespace nimbret
