/*
 * Works out which ids go before and after the ids of a text, either from a template in the
 * tokenizer description or from two optional ids. Both ways fill a prefix and a suffix, which
 * encode puts around its result. Only the "single" template is read, and a malformed one is
 * refused at loading.
 */
#include "EmbeddingGemma2/tokenizer/PostProcessor.h"

#include <limits>
#include <string>

#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tokenizer/TokenizerFields.h"
#include "EmbeddingGemma2/tokenizer/TokenizerLoadError.h"

namespace nimbret {

namespace {

[[noreturn]] void fail(const std::string& reason) {
    throw TokenizerLoadError(modelfiles::tokenizer, reason);
}

}  // namespace

PostProcessor PostProcessor::fromTemplate(const nlohmann::json& section) {
    PostProcessor processor;
    // An absent section arrives as null and leaves both sides empty.
    if (section.is_null()) return processor;
    const std::string type = tokenizer_fields::requiredString(section, "type", "post-processor");
    if (type != "TemplateProcessing") fail("unsupported post-processor \"" + type + "\"");
    const nlohmann::json& single = tokenizer_fields::requiredArray(section, "single", "TemplateProcessing");
    const nlohmann::json& specials =
        tokenizer_fields::requiredObject(section, "special_tokens", "TemplateProcessing");

    bool sawSequence = false;
    for (const nlohmann::json& item : single) {
        if (const nlohmann::json* sequence = tokenizer_fields::member(item, "Sequence")) {
            // A second sequence would leave it unclear where the text goes, so it is refused like
            // one with another id.
            if (tokenizer_fields::requiredString(*sequence, "id", "TemplateProcessing sequence") != "A" ||
                sawSequence) {
                fail("TemplateProcessing \"single\" must hold the sequence A exactly once");
            }
            sawSequence = true;
            continue;
        }
        const nlohmann::json* special = tokenizer_fields::member(item, "SpecialToken");
        if (!special) fail("TemplateProcessing item is neither a Sequence nor a SpecialToken");
        const std::string name =
            tokenizer_fields::requiredString(*special, "id", "TemplateProcessing special token");
        const nlohmann::json* definition = tokenizer_fields::member(specials, name);
        if (!definition) fail("TemplateProcessing special token \"" + name + "\" is not defined");
        // The sequence divides the template: for "<bos>", A, "<eos>", the ids of "<bos>" go to the
        // prefix and those of "<eos>" to the suffix.
        auto& ids = sawSequence ? processor.suffix_ : processor.prefix_;
        // One special token may stand for several ids, which keep their order.
        for (const nlohmann::json& id :
             tokenizer_fields::requiredArray(*definition, "ids", "TemplateProcessing special token")) {
            // Ids must fit a non-negative 32-bit integer, the same range as for added tokens,
            // although they are stored in 64 bits.
            if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
                id.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
                fail("TemplateProcessing special token \"" + name + "\" has an invalid id");
            }
            ids.push_back(id.get<std::int64_t>());
        }
    }
    // Catches an empty template too. Without a sequence, the ids would all have landed in the
    // prefix.
    if (!sawSequence) fail("TemplateProcessing \"single\" must hold the sequence A exactly once");
    return processor;
}

// A missing id leaves its side empty, so with neither the text gets no special tokens.
PostProcessor PostProcessor::fromFlags(std::optional<std::int32_t> bos, std::optional<std::int32_t> eos) {
    PostProcessor processor;
    if (bos) processor.prefix_.push_back(*bos);
    if (eos) processor.suffix_.push_back(*eos);
    return processor;
}

}  // namespace nimbret
