/*
 * Answers a help or version request from the first argument alone, so the caller can exit with the
 * returned status or carry on.
 */
#include "platform/system/ProgramInformation.h"

#include <cstdio>
#include <string>

#include "generated/BuildSettings.h"

namespace nimbret {

std::string_view productVersion() {
    return NIMBRET_VERSION;
}

std::optional<int> answerInformationRequest(int argc, char** argv, std::string_view name,
                                            std::string_view usage) {
    // With no arguments argv[1] is the null that ends argv, from which no string_view can be made.
    if (argc < 2) return std::nullopt;
    const std::string_view first = argv[1];
    std::string text;
    if (first == "--help" || first == "-h") {
        text = usage;
    } else if (first == "--version") {
        text = std::string(name) + " " + std::string(productVersion()) + "\n";
    } else {
        return std::nullopt;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace nimbret
