// The fast tokenizer's "tokenizer.json": a file it can't use fails with RawJSON::SyntaxError or
// GemmaTokenizer::LoadError alone, and a loaded tokenizer encodes any text without throwing, "<bos>" first
// and "<eos>" last.

#include <optional>

#include "embedder/tokenizer/GemmaTokenizer.h"
#include "embedder/tokenizer/RawJSON.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "support/TokenizerFixture.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    auto tokenizer = testsupport::syntheticTokenizer(40);
    seeds.add("synthetic.json", tokenizer.dump());
    tokenizer["model"]["merges"] = testsupport::OrderedJson::array({"t h", "th e", "\u2581 t"});
    seeds.add("merge-lines.json", tokenizer.dump(1));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const auto file = fuzz::writeInputFile("tokenizer.json", {data, size});
    std::optional<GemmaTokenizer> tokenizer;
    try {
        tokenizer.emplace(file);
    } catch (const RawJSON::SyntaxError&) {
        return 0;
    } catch (const GemmaTokenizer::LoadError&) {
        return 0;
    }
    for (const char* text :
         {"", " ", "the quick  brown fox", "<bos>x", "中文 日本語 😀", "\xFF\xC3 \xE2\x96"}) {
        const auto ids = tokenizer->encode(text);
        if (!ids) continue;
        NIMBRET_PROMISE(ids->size() >= 2 && ids->front() == tokenizer->bos() &&
                        ids->back() == tokenizer->eos());
    }
    return 0;
}
