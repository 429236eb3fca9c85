/*
 * Loads a tokenizer.json into a BPE model and turns text into token ids. The constructor parses
 * the file, rejects settings that encoding does not implement, feeds vocabulary and merges to a
 * builder, then collects the added tokens and the two ids that frame a text. Encoding looks for an
 * added token first, maps scalars to symbols, lets the model merge them in place and adds the
 * frame. It only reads what the constructor set.
 */
#include "embedder/tokenizer/GemmaTokenizer.h"

#include <limits>

#include "EmbeddingGemma2/base/ModelFiles.h"
#include "embedder/tokenizer/RawJSON.h"
#include "platform/files/FileSystem.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

// A null pointer or a value of another type compares unequal, so a missing member fails a check
// just as a wrong one does.
bool isString(const RawJSON* value, std::string_view text) {
    return value && value->string() && *value->string() == text;
}

bool isTrue(const RawJSON* value) {
    return value && value->boolean() && *value->boolean();
}

bool isAbsentOrNull(const RawJSON* value) {
    return !value || value->isNull();
}

[[noreturn]] void unsupported(std::string reason) {
    throw GemmaTokenizer::LoadError::unsupported(std::move(reason));
}

}  // namespace

GemmaTokenizer::GemmaTokenizer(const std::filesystem::path& file, std::shared_ptr<const BPEModel> same) {
    const std::string bytes = files::system().readFile(file, maximumDescriptionBytes);
    const RawJSON document = RawJSON::parse(bytes);

    const RawJSON* model = document.member("model");
    const RawJSON* vocab = model ? model->member("vocab") : nullptr;
    const RawJSON* merges = model ? model->member("merges") : nullptr;
    if (!model || !isString(model->member("type"), "BPE") || !vocab || !vocab->object() || !merges ||
        !merges->array()) {
        unsupported("not a BPE tokenizer.json");
    }

    const RawJSON* ignoreMerges = model->member("ignore_merges");
    // encode relies on byte tokens for scalars without a token of their own, so byte_fallback must
    // be present and true. ignore_merges is refused only when true; absent, null or false passes.
    if (!isTrue(model->member("byte_fallback")) || isTrue(ignoreMerges) ||
        !isAbsentOrNull(model->member("continuing_subword_prefix")) ||
        !isAbsentOrNull(model->member("end_of_word_suffix"))) {
        unsupported("BPE options other than Gemma's");
    }

    const RawJSON* normalizer = document.member("normalizer");
    const RawJSON* pattern = normalizer ? normalizer->member("pattern") : nullptr;
    // encode replaces a space with U+2581 in its own code and never consults this description, so
    // exactly that replacement is required here.
    if (!normalizer || !normalizer->object() || !isString(normalizer->member("type"), "Replace") ||
        !pattern || !pattern->object() || !isString(pattern->member("String"), " ") ||
        !isString(normalizer->member("content"), "\u2581")) {
        unsupported("a normalizer other than Gemma's");
    }

    BPEModel::Builder builder;
    builder.reserve(vocab->object()->size(), merges->array()->size());
    try {
        for (const auto& [text, id] : *vocab->object()) {
            if (!id.number()) unsupported("vocabulary entry");
            builder.addToken(text, *id.number());
        }
        // Runs after the whole vocabulary is in, since byte tokens may stand anywhere in it. With
        // all 256 present, encode has an id for whatever byte it falls back to.
        for (int byte = 0; byte < 256; ++byte) {
            if (!builder.tokenID(BPEModel::byteTokenText(static_cast<std::uint8_t>(byte)))) {
                unsupported("missing byte token " + std::to_string(byte));
            }
        }
        const RawJSON::Array& lines = *merges->array();
        for (std::size_t r = 0; r < lines.size(); ++r) {
            // Either "left right" (split at the first space) or ["left", "right"].
            std::string_view left, right;
            const RawJSON& line = lines[r];
            const RawJSON::Array* pair = line.array();
            if (pair && pair->size() == 2 && (*pair)[0].string() && (*pair)[1].string()) {
                left = *(*pair)[0].string();
                right = *(*pair)[1].string();
            } else if (!line.string() || !BPEModel::Builder::splitMergeLine(*line.string(), left, right)) {
                unsupported("merge " + std::to_string(r));
            }
            // The position in the list goes along as the merge's rank, so the file's order must be
            // kept.
            builder.addMerge(left, right, r);
        }
    } catch (const BPEVocabularyError& error) {
        unsupported(error.what());
    }

    const RawJSON* added = document.member("added_tokens");
    if (!added || !added->array()) unsupported("no added tokens");
    std::optional<std::int64_t> bos, eos;
    std::size_t index = 0;
    for (const RawJSON& token : *added->array()) {
        const RawJSON* content = token.member("content");
        const RawJSON* id = token.member("id");
        // Entries without a string content or a numeric id are skipped rather than refused, and
        // they use up no index.
        if (!content || !content->string() || !id || !id->number()) continue;
        // Ids are kept within 0 to 2147483647, the non-negative range of the 32-bit symbols.
        if (*id->number() < 0 || *id->number() > std::numeric_limits<std::int32_t>::max()) {
            unsupported("added token id");
        }
        addedTokens_.add(*content->string(), index++);
        // The first entry with this text wins; a later duplicate leaves the id alone.
        if (!bos && *content->string() == "<bos>") bos = *id->number();
        if (!eos && *content->string() == "<eos>") eos = *id->number();
    }
    if (!bos || !eos) unsupported("no <bos> or <eos>");
    bos_ = *bos;
    eos_ = *eos;
    BPEModel built = builder.build();
    // The comparison is by content, not by address. On a match the model just built is dropped and
    // the caller's is shared, which saves holding the same tables twice.
    model_ = same && *same == built ? std::move(same) : std::make_shared<const BPEModel>(std::move(built));
}

std::optional<std::vector<std::int64_t>> GemmaTokenizer::encode(std::string_view text) const {
    // Checked on the text as given, before spaces are replaced or anything is split into symbols.
    if (addedTokens_.find(text)) return std::nullopt;

    std::vector<std::int32_t> symbols;
    // Enough for well-formed text: a scalar gives either one symbol or one for each of its bytes.
    symbols.reserve(text.size());
    utf8::forEachScalar(text, [&](char32_t scalar) {
        // For "a b" the scalars looked up are a, U+2581 and b.
        const std::int32_t id = model_->scalarID(scalar == U' ' ? U'\u2581' : scalar);
        if (id != BPEModel::kNoToken) {
            symbols.push_back(id);
            return;
        }
        // Byte fallback: the bytes of the scalar itself (for a space, the byte 20, not those of "▁").
        char bytes[4];
        const std::size_t length = utf8::encode(scalar, bytes);
        for (std::size_t i = 0; i < length; ++i)
            symbols.push_back(model_->byteID(static_cast<std::uint8_t>(bytes[i])));
    });
    model_->applyMerges(symbols);

    std::vector<std::int64_t> ids;
    // Two more than the symbols, for the ids at either end; without symbols the result is just
    // those two.
    ids.reserve(symbols.size() + 2);
    ids.push_back(bos_);
    ids.insert(ids.end(), symbols.begin(), symbols.end());
    ids.push_back(eos_);
    return ids;
}

}  // namespace nimbret
