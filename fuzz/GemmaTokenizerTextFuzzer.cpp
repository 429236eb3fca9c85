// Texts through the fast tokenizer of a fixed description: it never throws, declines exactly the texts that
// hold an added token's text, and gives the general tokenizer's ids for every text it accepts.

#include <random>

#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"
#include "embedder/tokenizer/GemmaTokenizer.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "support/TokenizerFixture.h"

namespace nimbret::fuzz {

namespace {

struct Tokenizers {
    Tokenizers()
        : fast(writeInputFile("tokenizer.json", testsupport::syntheticTokenizer().dump())),
          general(inputFolder()) {}
    GemmaTokenizer fast;
    GeneralTokenizer general;
};

const Tokenizers& tokenizers() {
    static const Tokenizers loaded;
    return loaded;
}

bool holdsAddedToken(std::string_view text) {
    for (const std::string& token : testsupport::specialTokens()) {
        if (text.find(token) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    std::size_t index = 0;
    for (const std::string& line : testsupport::syntheticCorpus())
        seeds.add("corpus-" + std::to_string(index++), line);
    std::mt19937 random(5);
    for (int i = 0; i < 8; ++i)
        seeds.add("random-" + std::to_string(i), testsupport::randomText(random, true, i % 2));
    seeds.add("marker", "a picture: <|image><|image|><|image|><image|> done");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& [fast, general] = fuzz::tokenizers();
    const auto ids = fast.encode(text);
    NIMBRET_PROMISE(ids.has_value() != fuzz::holdsAddedToken(text));
    if (ids) NIMBRET_PROMISE(*ids == general.encode(text));
    return 0;
}
