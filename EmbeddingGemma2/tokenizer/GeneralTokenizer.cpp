/*
 * Loads a BPE tokenizer from its JSON description and turns texts into token ids. The constructor
 * fills a model builder, then sets up the normalizer, pre-tokenizer, added tokens and
 * post-processor; that order matters, because added tokens go through the normalizer and the
 * config's tokens are looked up among the added tokens and in the builder. encode splits the raw
 * text at added tokens, normalizes what lies between, splits that again at the normalized added
 * tokens, and passes each pre-tokenized word to encodeWord. These steps append to a single id
 * vector, which keeps the order of the text.
 */
#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"

#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tokenizer/TokenizerFields.h"
#include "EmbeddingGemma2/tokenizer/TokenizerLoadError.h"
#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

constexpr const char* kTokenizerFile = modelfiles::tokenizer;
constexpr const char* kConfigFile = modelfiles::tokenizerConfiguration;

// Reads and parses one file. The map-backed json type is used on purpose: the vocabulary is an object of some
// 262,000 keys, and an insertion-ordered object would look each new key up linearly.
nlohmann::json readDocument(const std::filesystem::path& path, const std::string& name) {
    std::string bytes;
    try {
        bytes = files::system().readFile(path, maximumDescriptionBytes);
    } catch (const files::FileError& error) {
        throw TokenizerLoadError(name, "couldn't read: " + error.code().message());
    }
    try {
        return nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::parse_error& error) {
        // The parser counts bytes from 1; the offset is that of the byte it stopped at, from 0.
        const std::size_t offset = error.byte > 0 ? error.byte - 1 : 0;
        throw TokenizerLoadError(name, "malformed JSON at byte " + std::to_string(offset));
    } catch (const nlohmann::json::exception& error) {
        // A number beyond a double's range ("1e999") is reported as out_of_range, without an offset.
        throw TokenizerLoadError(name, "malformed JSON: " + std::string(error.what()));
    }
}

[[noreturn]] void fail(const std::string& reason) {
    throw TokenizerLoadError(kTokenizerFile, reason);
}

const nlohmann::json& sectionOrNull(const nlohmann::json& document, std::string_view key) {
    // The function returns a reference, so the fallback has to outlive the call. With it, an
    // absent section and an explicit null look the same to the callers' fromJSON and fromTemplate.
    static const nlohmann::json kNull;
    const nlohmann::json* section = tokenizer_fields::member(document, key);
    return section ? *section : kNull;
}

bool isSet(const nlohmann::json* value) {
    // A key written as null counts as not given, just like a missing one.
    return value && !value->is_null();
}

// Unicode White_Space, the set an added token's lstrip/rstrip swallows.
bool isWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The byte length of the whitespace scalar that starts at `position`, or 0.
std::size_t whitespaceAt(std::string_view text, std::size_t position) {
    std::size_t end = position;
    // The condition is evaluated first, so `end` has already moved past the scalar when the length
    // is computed.
    return isWhitespace(utf8::next(text, end)) ? end - position : 0;
}

// The byte length of the whitespace scalar that ends at `position`, or 0.
std::size_t whitespaceBefore(std::string_view text, std::size_t position) {
    // A UTF-8 scalar has at most four bytes, and `length <= position` keeps the subtraction below
    // from wrapping near the start of the text.
    for (std::size_t length = 1; length <= 4 && length <= position; ++length) {
        std::size_t end = position - length;
        const char32_t c = utf8::next(text, end);
        if (end == position) return isWhitespace(c) ? length : 0;
    }
    return 0;
}

// The id of a special token named in tokenizer_config.json: a string or an object with a "content" string.
std::int32_t configTokenID(const nlohmann::json& config, const char* key, const BPEModel::Builder& vocabulary,
                           const std::vector<std::pair<std::string, std::int32_t>>& added) {
    const nlohmann::json* value = tokenizer_fields::member(config, key);
    if (value && value->is_object()) value = tokenizer_fields::member(*value, "content");
    if (!value || !value->is_string()) {
        throw TokenizerLoadError(kConfigFile, std::string("needs a token \"") + key + "\"");
    }
    const std::string content = value->get<std::string>();
    // Added tokens come first, so their id wins when the vocabulary holds the same text under
    // another id. Among added tokens with equal text, the one listed first wins.
    for (const auto& [text, id] : added) {
        if (text == content) return id;
    }
    if (const auto id = vocabulary.tokenID(content)) return *id;
    throw TokenizerLoadError(kConfigFile, std::string(key) + " \"" + content + "\" is not a token");
}

}  // namespace

GeneralTokenizer::GeneralTokenizer(const std::filesystem::path& directory) {
    const nlohmann::json document = readDocument(directory / kTokenizerFile, kTokenizerFile);
    if (!document.is_object()) fail("not a tokenizer description");

    // Model.
    const nlohmann::json& model = tokenizer_fields::requiredObject(document, "model", "tokenizer");
    const std::string type = tokenizer_fields::requiredString(model, "type", "model");
    if (type != "BPE") fail("unsupported model \"" + type + "\"");
    // Encoding has no step for word prefixes or suffixes, so a description that sets one would
    // give wrong ids; only an absent or null option passes.
    for (const char* option : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        if (isSet(tokenizer_fields::member(model, option)))
            fail(std::string("unsupported BPE option ") + option);
    }
    // A dropout of 0 means that no merge is skipped, which is how this encoder works anyway, so 0
    // and 0.0 are accepted. Any other number, or a value of another type, is refused.
    if (const nlohmann::json* dropout = tokenizer_fields::member(model, "dropout");
        isSet(dropout) && !(dropout->is_number() && dropout->get<double>() == 0.0)) {
        fail("unsupported BPE option dropout");
    }
    if (tokenizer_fields::optionalBool(model, "ignore_merges", false, "BPE model")) {
        fail("unsupported BPE option ignore_merges");
    }
    byteFallback_ = tokenizer_fields::optionalBool(model, "byte_fallback", false, "BPE model");
    fuseUnknown_ = tokenizer_fields::optionalBool(model, "fuse_unk", false, "BPE model");

    const nlohmann::json& vocab = tokenizer_fields::requiredObject(model, "vocab", "BPE model");
    const nlohmann::json& merges = tokenizer_fields::requiredArray(model, "merges", "BPE model");
    BPEModel::Builder builder;
    builder.reserve(vocab.size(), merges.size());
    try {
        for (const auto& [text, id] : vocab.items()) {
            // Thrown as the builder's own error type so that the catch below reports it as a
            // TokenizerLoadError for the tokenizer file, together with what the builder itself
            // throws.
            if (!id.is_number_integer()) throw BPEVocabularyError("vocabulary entry");
            builder.addToken(text, id.get<std::int64_t>());
        }
        for (std::size_t r = 0; r < merges.size(); ++r) {
            const nlohmann::json& line = merges[r];
            // These views point into strings owned by `document`, which lives until the
            // constructor ends.
            std::string_view left, right;
            // A merge is either a pair of strings, whose halves may themselves contain a space, or
            // a single string that splitMergeLine has to divide. The error below names the index
            // of the entry that is neither.
            if (line.is_array() && line.size() == 2 && line[0].is_string() && line[1].is_string()) {
                left = line[0].get_ref<const std::string&>();
                right = line[1].get_ref<const std::string&>();
            } else if (!line.is_string() ||
                       !BPEModel::Builder::splitMergeLine(line.get_ref<const std::string&>(), left, right)) {
                throw BPEVocabularyError("merge " + std::to_string(r));
            }
            // The position in the list goes along with the pair, because in BPE the order of the
            // merges is their priority; skipping or reordering entries would change the ids.
            builder.addMerge(left, right, r);
        }
    } catch (const BPEVocabularyError& error) {
        fail(error.what());
    }
    if (const nlohmann::json* unknown = tokenizer_fields::member(model, "unk_token"); isSet(unknown)) {
        if (!unknown->is_string()) fail("BPE model needs a string \"unk_token\"");
        // Only the vocabulary is consulted here, as the added tokens haven't been read yet.
        // Without an "unk_token", unknownID_ stays kNoToken and encodeWord drops the scalars it
        // can't represent.
        const auto id = builder.tokenID(unknown->get<std::string>());
        if (!id) fail("unknown token \"" + unknown->get<std::string>() + "\" is not in the vocabulary");
        unknownID_ = *id;
    }

    // Has to be in place before the added tokens are read, since their texts are normalized with
    // it below.
    normalizer_ = Normalizer::fromJSON(sectionOrNull(document, "normalizer"));
    preTokenizer_ = PreTokenizer::fromJSON(sectionOrNull(document, "pre_tokenizer"));

    // Added tokens.
    std::vector<std::pair<std::string, std::int32_t>> added;
    if (const nlohmann::json* tokens = tokenizer_fields::member(document, "added_tokens"); isSet(tokens)) {
        if (!tokens->is_array()) fail("\"added_tokens\" is not an array");
        for (const nlohmann::json& token : *tokens) {
            const std::string content = tokenizer_fields::requiredString(token, "content", "added token");
            const nlohmann::json* id = tokenizer_fields::member(token, "id");
            // An unsigned number of 2^63 or more turns negative in the conversion to 64 bits, so
            // it is refused as well. The cast to 32 bits further down relies on this check.
            if (!id || !id->is_number_integer() || id->get<std::int64_t>() < 0 ||
                id->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
                fail("added token \"" + content + "\" needs a non-negative 32-bit \"id\"");
            }
            if (tokenizer_fields::optionalBool(token, "single_word", false, "added token")) {
                fail("added token \"" + content + "\" is single_word, which is not supported");
            }
            const bool special = tokenizer_fields::optionalBool(token, "special", false, "added token");
            const bool normalized =
                tokenizer_fields::optionalBool(token, "normalized", !special, "added token");
            const auto id32 = static_cast<std::int32_t>(id->get<std::int64_t>());
            // Taken before the push_back, so it is the index of the new entry. The matcher stores
            // it and hands it back as `match->value`, which splitAddedTokens uses to look up the
            // id and strip flags; entries must therefore never be reordered or removed.
            const std::size_t index = addedTokens_.size();
            addedTokens_.push_back({id32,
                                    tokenizer_fields::optionalBool(token, "lstrip", false, "added token"),
                                    tokenizer_fields::optionalBool(token, "rstrip", false, "added token")});
            added.emplace_back(content, id32);
            if (normalized) {
                // The second matcher searches text that is already normalized, so the token has to
                // be changed in the same way. If a Replace turns " " into "_", the token "a b" is
                // searched for as "a_b"; its original spelling would no longer occur.
                const std::optional<std::string> text = normalizer_.apply(content);
                if (!text) fail("added token \"" + content + "\" grows too long when normalized");
                normalizedMatcher_.add(*text, index);
            } else {
                rawMatcher_.add(content, index);
            }
        }
    }

    // Special tokens around the text: the config's flags win over the template when it has either.
    const std::filesystem::path configPath = directory / kConfigFile;
    std::optional<nlohmann::json> config;
    bool hasConfig;
    try {
        // A missing config is fine and leaves `config` empty, but a failure to find out is an
        // error: taking it for a missing file could silently change which special tokens are
        // added.
        hasConfig = files::system().status(configPath).exists();
    } catch (const files::FileError& error) {
        throw TokenizerLoadError(kConfigFile, "couldn't read: " + error.code().message());
    }
    if (hasConfig) {
        config = readDocument(configPath, kConfigFile);
        if (!config->is_object()) throw TokenizerLoadError(kConfigFile, "not a JSON object");
    }
    const nlohmann::json* addBos = config ? tokenizer_fields::member(*config, "add_bos_token") : nullptr;
    const nlohmann::json* addEos = config ? tokenizer_fields::member(*config, "add_eos_token") : nullptr;
    // A flag counts even when it is false. With "add_bos_token" false and no "add_eos_token", the
    // template is ignored and nothing is put around the text.
    if (isSet(addBos) || isSet(addEos)) {
        const auto flag = [&](const nlohmann::json* value, const char* key) {
            if (!isSet(value)) return false;
            if (!value->is_boolean())
                throw TokenizerLoadError(kConfigFile, std::string("\"") + key + "\" is not a Boolean");
            return value->get<bool>();
        };
        std::optional<std::int32_t> bos, eos;
        // The token is looked up only when its flag is true, so a config that turns a flag off
        // needs no valid token for it.
        if (flag(addBos, "add_bos_token")) bos = configTokenID(*config, "bos_token", builder, added);
        if (flag(addEos, "add_eos_token")) eos = configTokenID(*config, "eos_token", builder, added);
        postProcessor_ = PostProcessor::fromFlags(bos, eos);
    } else {
        postProcessor_ = PostProcessor::fromTemplate(sectionOrNull(document, "post_processor"));
    }

    // Built last, because the lookups of the unknown, bos and eos tokens above go to the builder.
    model_ = std::make_shared<const BPEModel>(builder.build());
}

// Walks the matches from left to right, with pieceStart marking the end of what has been handed
// out. For "a <x> b" and a token "<x>" that has both strip flags, the match 2..5 widens to 1..6:
// `piece` gets "a", `token` gets the id, and the rest from 6 gives the piece "b".
template <class Piece, class Token>
void GeneralTokenizer::splitAddedTokens(std::string_view text, const AddedTokenMatcher& matcher,
                                        Piece&& piece, Token&& token) const {
    std::size_t pieceStart = 0;
    while (const auto match = matcher.find(text, pieceStart)) {
        const AddedToken& added = addedTokens_[match->value];
        std::size_t start = match->start, end = match->end;
        if (added.lstrip) {
            // Never back into what an earlier token already took.
            while (start > pieceStart) {
                const std::size_t length = whitespaceBefore(text, start);
                if (length == 0 || start - length < pieceStart) break;
                start -= length;
            }
        }
        if (added.rstrip) {
            while (end < text.size()) {
                const std::size_t length = whitespaceAt(text, end);
                if (length == 0) break;
                end += length;
            }
        }
        // Empty pieces are left out, so two adjacent tokens produce just their two ids.
        if (start > pieceStart) piece(text.substr(pieceStart, start - pieceStart));
        token(added.id);
        pieceStart = end;
    }
    if (pieceStart < text.size()) piece(text.substr(pieceStart));
}

std::vector<std::int64_t> GeneralTokenizer::encode(std::string_view text) const {
    // Starts as a copy of the prefix. An empty text without a match adds no ids of its own, so its
    // result is the prefix followed by the suffix.
    std::vector<std::int64_t> ids(postProcessor_.prefix());
    const auto addToken = [&](std::int32_t id) { ids.push_back(id); };
    std::vector<std::string_view> words;
    splitAddedTokens(
        text, rawMatcher_,
        [&](std::string_view piece) {
            // Each piece between raw added tokens is normalized by itself, so a Prepend applies
            // once per piece: with "_" prepended, "a<x>b" is encoded as "_a", the token, "_b".
            const std::optional<std::string> normalized = normalizer_.apply(piece);
            if (!normalized) throw EmbeddingError::invalid("Text grows too long when normalized");
            splitAddedTokens(
                *normalized, normalizedMatcher_,
                [&](std::string_view part) {
                    // The vector is reused to save allocations. Its words are encoded at once,
                    // while `normalized`, the storage behind `part`, still exists.
                    words.clear();
                    preTokenizer_.split(part, words);
                    for (std::string_view word : words) encodeWord(word, ids);
                },
                addToken);
        },
        addToken);
    ids.insert(ids.end(), postProcessor_.suffix().begin(), postProcessor_.suffix().end());
    return ids;
}

void GeneralTokenizer::encodeWord(std::string_view word, std::vector<std::int64_t>& ids) const {
    std::vector<std::int32_t> symbols;
    // Enough for well-formed text, where a scalar of n bytes gives at most n symbols. An
    // ill-formed byte read as U+FFFD can give three byte tokens, and then the vector grows.
    symbols.reserve(word.size());
    bool previousUnknown = false;
    utf8::forEachScalar(word, [&](char32_t scalar) {
        // A token for the whole scalar takes precedence over its bytes.
        if (const std::int32_t id = model_->scalarID(scalar); id != BPEModel::kNoToken) {
            symbols.push_back(id);
            previousUnknown = false;
            return;
        }
        if (byteFallback_) {
            char bytes[4];
            const std::size_t length = utf8::encode(scalar, bytes);
            // Checks all bytes before any is pushed, so a scalar is never half represented. If "é"
            // (C3 A9) has a token for C3 but none for A9, it goes to the unknown handling as a
            // whole.
            bool complete = true;
            for (std::size_t i = 0; i < length; ++i) {
                complete =
                    complete && model_->byteID(static_cast<std::uint8_t>(bytes[i])) != BPEModel::kNoToken;
            }
            if (complete) {
                for (std::size_t i = 0; i < length; ++i) {
                    symbols.push_back(model_->byteID(static_cast<std::uint8_t>(bytes[i])));
                }
                previousUnknown = false;
                return;
            }
        }
        // Without a token for it the scalar becomes the unknown token (one for a run, when fused), or is
        // dropped when the model has none.
        if (unknownID_ != BPEModel::kNoToken && !(fuseUnknown_ && previousUnknown))
            symbols.push_back(unknownID_);
        // Stays true through a run of unknown scalars and is reset by the next known one. When
        // fusing, two unknown scalars, a known one and another unknown one give unknown, known,
        // unknown.
        previousUnknown = unknownID_ != BPEModel::kNoToken;
    });
    // Merges rewrite the symbols of this word alone, so no merge can reach across a word boundary
    // or an added token.
    model_->applyMerges(symbols);
    ids.insert(ids.end(), symbols.begin(), symbols.end());
}

}  // namespace nimbret
