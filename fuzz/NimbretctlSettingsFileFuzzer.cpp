// nimbretctl's settings file as it may be found on disk: the text is read as settings or fails with
// SettingsFileError, and settings that are read come back the same from the text they are saved as.

#include <cstdint>
#include <string>
#include <string_view>

#include "NimbretCore/indexing/SourceSettings.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/json/Json.h"
#include "tools/nimbretctl/SettingsFile.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    seeds.add(
        "saved",
        R"({"includes":["/home/ann/Papers"],"excludes":["/home/ann/Papers/old"],"excludedKinds":["image"],)"
        R"("notes":false,"messages":true,"homeOverride":"/home/ann/Demo"})");
    seeds.add("defaults", R"({"includes":[],"excludes":[],"excludedKinds":[],"notes":true,"messages":true})");
    seeds.add("empty", "{}");
    seeds.add("unknown key", R"({"include":["/a"]})");
    seeds.add("wrong type", R"({"notes":"yes","excludedKinds":["folder"]})");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const SourceSettings settings = ctl::parseSettingsFile(text);
        NIMBRET_PROMISE(ctl::parseSettingsFile(json::encodeText(settings)) == settings);
    } catch (const ctl::SettingsFileError&) {
    }
    return 0;
}
