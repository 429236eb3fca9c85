// Resume data as it is read back from a ".resume" file: what decodes names an absolute partial file, a count
// that is not negative and a usable validator free of control characters, and survives encoding unchanged.

#include <string>
#include <string_view>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/net/ResumeData.h"
#include "support/NestedJson.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    const net::ResumeData record{*URL::parse("https://catalogue.example/models/m/model.safetensors"),
                                 1'000'000, "\"v1\"", "Wed, 21 Oct 2026 07:28:00 GMT",
                                 "/tmp/models/.download-Ab12Cd"};
    seeds.add("both-validators", record.encoded());
    auto weak = record;
    weak.etag = "W/\"weak\"";
    seeds.add("weak-tag", weak.encoded());
    seeds.add("no-validator", R"({"url":"https://x/y","received":5,"partialFile":"/tmp/.download-aaaaaa"})");
    seeds.add("relative", R"({"url":"https://x/y","received":-1,"etag":"\"e\"","partialFile":"a/.."})");
    seeds.add("nested-too-deep", testsupport::nestedArrays(100000, "url"));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret::net;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const auto record = ResumeData::decode(input);
        NIMBRET_PROMISE(record.received >= 0);
        const auto validator = record.validator();
        NIMBRET_PROMISE(validator.has_value() && !validator->empty());
        for (unsigned char c : *validator) NIMBRET_PROMISE(c >= 0x20 && c != 0x7f);
        NIMBRET_PROMISE(record.partialFile.is_absolute() && !record.partialFile.filename().empty());
        NIMBRET_PROMISE(ResumeData::decode(record.encoded()) == record);
    } catch (const std::invalid_argument&) {
        // Refused: the session fetches the file from its start.
    }
    return 0;
}
