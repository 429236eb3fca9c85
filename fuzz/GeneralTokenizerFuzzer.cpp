// The general tokenizer's description: "tokenizer.json", and after the first NUL byte of the input (when it
// has one) "tokenizer_config.json". A description it can't use fails with TokenizerLoadError alone; a loaded
// tokenizer encodes texts or fails with EmbeddingError alone (a normalizer that grows a text too much).

#include <optional>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"
#include "EmbeddingGemma2/tokenizer/TokenizerLoadError.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "support/TokenizerFixture.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    using testsupport::OrderedJson;
    OrderedJson tokenizer = testsupport::syntheticTokenizer(40);
    seeds.add("template", tokenizer.dump());
    seeds.add("config-flags",
              tokenizer.dump() + '\0' +
                  R"({"add_bos_token": true, "add_eos_token": false, "bos_token": {"content": "<bos>"}})");
    tokenizer["normalizer"] = {
        {"type", "Sequence"},
        {"normalizers",
         OrderedJson::array({{{"type", "Prepend"}, {"prepend", "\u2581"}}, tokenizer["normalizer"]})}};
    tokenizer["pre_tokenizer"] = {{"type", "Sequence"},
                                  {"pretokenizers", OrderedJson::array({tokenizer["pre_tokenizer"]})}};
    tokenizer["added_tokens"].push_back(
        {{"id", 300}, {"content", "the"}, {"lstrip", true}, {"rstrip", true}, {"normalized", true}});
    seeds.add("sequences", tokenizer.dump());
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    fuzz::writeInputFile("tokenizer.json", input.substr(0, split));
    const auto config = fuzz::inputFolder() / "tokenizer_config.json";
    if (split != std::string_view::npos) {
        fuzz::writeInputFile("tokenizer_config.json", input.substr(split + 1));
    } else {
        std::filesystem::remove(config);
    }
    std::optional<GeneralTokenizer> tokenizer;
    try {
        tokenizer.emplace(fuzz::inputFolder());
    } catch (const TokenizerLoadError&) {
        return 0;
    }
    for (const char* text :
         {"", "the quick  brown fox", "<bos>x<eos>", " the<|image|>the ", "中文 😀 \xFF\xC3"}) {
        try {
            tokenizer->encode(text);
        } catch (const EmbeddingError&) {
        }
    }
    return 0;
}
