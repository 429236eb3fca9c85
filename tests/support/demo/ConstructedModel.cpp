/*
 * Writes a model folder whose weights are computed from a corpus, so that texts sharing related
 * words get similar vectors without training. The tokenizer description comes first, because it
 * fixes the vocabulary size and encodes the corpus. The encoded documents become word vectors,
 * which fill the embedding table, while the remaining text weights are set so that the network
 * passes that table through. The vision tower is optional, and the digest file comes last because
 * it depends on the finished weights. Token ids are folded by letter case throughout, both when
 * the word vectors are made and when they are spread over the table.
 */
#include "support/demo/ConstructedModel.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <set>
#include <unordered_map>

#include <ATen/ATen.h>

#include "EmbeddingGemma2/encoder/TextEncoder.h"
#include "EmbeddingGemma2/text/TextModel.h"
#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"
#include "NimbretCore/embedding/EmbeddingGemmaPrompt.h"
#include "NimbretCore/embedding/ModelAssets.h"
#include "support/CheckpointFolder.h"
#include "support/TextCheckpoint.h"
#include "support/VisionCheckpoint.h"

namespace nimbret::demo {

namespace {

using TokenizerJson = nlohmann::json;

// The length test comes first, since the subtraction would wrap round for a text shorter than the
// suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The text model's weights: random where the value does not matter, zero output projections, unit norm
// weights and layer scalars, the stream copied into the first outputs, and `embeddings` as the table.
std::map<std::string, at::Tensor> textWeights(const TextConfiguration& config, const at::Tensor& embeddings) {
    auto weights = testsupport::textWeights(config, /*seed=*/1);
    for (auto& [name, tensor] : weights) {
        // Zeroed outputs add nothing to the stream, so the random matrices feeding them can keep
        // any values.
        if (endsWith(name, "o_proj.weight") || endsWith(name, "down_proj.weight") ||
            endsWith(name, "per_layer_projection.weight")) {
            tensor.zero_();
        } else if (tensor.dim() == 1) {
            tensor.fill_(1.0f);  // norm weights and layer scalars
        }
    }
    weights["embed_tokens.weight"] = embeddings;
    // A 768 × 512 matrix with the identity in its top 512 rows: output i equals stream column i,
    // and outputs 512 to 767 stay zero. The stream must not be wider than the output, or narrow
    // would throw.
    auto projection =
        at::zeros({config.embeddingDim, config.hiddenSize}, at::TensorOptions().dtype(at::kFloat));
    projection.narrow(0, 0, config.hiddenSize).copy_(at::eye(config.hiddenSize));
    weights["embedding_projection.weight"] = projection;
    return weights;
}

// For each id of the vocabulary, the id of the token that stands for it in the word space: tokens whose
// texts differ only in the case of ASCII letters ("Flight", "flight", "FLIGHT") share the one spelled in
// lower case when the vocabulary has it, else the first met. Ids outside the vocabulary stand for
// themselves.
std::vector<std::int64_t> caseClasses(const TokenizerJson& tokenizer, std::int64_t vocabularySize) {
    std::vector<std::int64_t> classOf(vocabularySize);
    std::iota(classOf.begin(), classOf.end(), 0);
    std::unordered_map<std::string, std::int64_t> lowered;
    std::vector<std::pair<std::string, std::int64_t>> entries;
    for (const auto& [text, id] : tokenizer.at("model").at("vocab").items()) {
        std::string key = text;
        // Bytes from 128 up are left alone, so multi-byte UTF-8 characters survive and "É" stays
        // distinct from "é".
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return c < 128 ? static_cast<char>(std::tolower(c)) : c; });
        const auto value = id.get<std::int64_t>();
        // Lower-case spellings are registered during this pass and the others only in the next, so
        // the result doesn't hang on which comes first. With "Flight" as 7 and "flight" as 9, both
        // map to 9; with only "NASA" as 3 and "Nasa" as 5, the first met wins and both map to 3.
        if (key == text) lowered[key] = value;
        entries.emplace_back(std::move(key), value);
    }
    for (const auto& [key, id] : entries) classOf[id] = lowered.try_emplace(key, id).first->second;
    return classOf;
}

}  // namespace

TextConfiguration constructedTextConfiguration(std::int64_t vocabularySize) {
    TextConfiguration config;
    config.modelType = "embedding_gemma2_text";
    config.vocabSize = vocabularySize;
    config.hiddenSize = kStreamWidth;
    config.intermediateSize = 128;
    config.numHiddenLayers = 2;
    config.numAttentionHeads = 2;
    config.numKeyValueHeads = 1;
    config.headDim = 64;
    config.hiddenSizePerLayerInput = 64;
    config.embeddingDim = 768;
    config.slidingWindow = 128;
    // A token embedding of length 0.05 has a squared length of 0.0025, which hardly moves a
    // normalisation divisor that already includes 1.
    config.rmsNormEps = 1.0f;
    config.layerTypes = {"sliding_attention", "full_attention"};
    config.ropeParameters = {{"sliding_attention", {10000.0f, "default"}},
                             {"full_attention", {1000000.0f, "default"}}};
    return config;
}

nlohmann::json withPictureMarkers(nlohmann::json tokenizer) {
    const std::vector<std::pair<std::string, std::int64_t>> markers = {
        {std::string(kImageOpeningMarker), kPictureOpeningID},
        {std::string(kImageSoftToken), kImageSoftTokenID},
        {std::string(kImageClosingMarker), kPictureClosingID}};
    auto& added = tokenizer.at("added_tokens");
    auto& vocabulary = tokenizer.at("model").at("vocab");
    for (const auto& [content, id] : markers) {
        auto present = std::find_if(added.begin(), added.end(), [&](const TokenizerJson& token) {
            return token.at("content") == content;
        });
        // A marker already present keeps its entry, and the opening and closing markers keep their
        // own ids too.
        if (present != added.end()) {
            // Only the soft token's id matters to the text model.
            if (content == kImageSoftToken) (*present)["id"] = id;
            continue;
        }
        auto holder = std::find_if(added.begin(), added.end(),
                                   [&](const TokenizerJson& token) { return token.at("id") == id; });
        if (holder == added.end()) {
            added.push_back({{"id", id}, {"content", content}});
            // push_back may reallocate the array, so the iterator is taken afresh.
            holder = std::prev(added.end());
        } else {
            // The old spelling has to go before `content` is overwritten below, or two vocabulary
            // keys would share this id.
            vocabulary.erase(holder->at("content").get<std::string>());
        }
        (*holder)["content"] = content;
        for (const char* flag : {"single_word", "lstrip", "rstrip", "normalized"}) (*holder)[flag] = false;
        (*holder)["special"] = true;
        vocabulary[content] = id;
    }
    return tokenizer;
}

std::int64_t vocabularySize(const nlohmann::json& tokenizer) {
    // Starting at -1 makes an empty description give 0. Added tokens are scanned as well, since
    // their ids may lie beyond the vocabulary's.
    std::int64_t largest = -1;
    for (const auto& [text, id] : tokenizer.at("model").at("vocab").items())
        largest = std::max(largest, id.get<std::int64_t>());
    for (const auto& token : tokenizer.at("added_tokens"))
        largest = std::max(largest, token.at("id").get<std::int64_t>());
    return largest + 1;
}

std::vector<std::string> writeConstructedModel(const std::filesystem::path& folder,
                                               const nlohmann::json& tokenizer,
                                               const std::vector<CorpusDocument>& corpus,
                                               ConstructedModelOptions options) {
    const testsupport::CheckpointFolder checkpoint(folder);
    const TokenizerJson description = options.pictures ? withPictureMarkers(tokenizer) : tokenizer;
    // Written before the tokenizer below is built from the folder.
    checkpoint.writeFile("tokenizer.json", description.dump());
    const GeneralTokenizer encoder(folder);

    // Sized from the description with the markers in it, so that their ids have rows in the table
    // and slots in `classOf`.
    const auto config = constructedTextConfiguration(vocabularySize(description));
    const auto classOf = caseClasses(description, config.vocabSize);

    // What every text carries: the special tokens and the prompts' own words.
    std::set<std::int64_t> ignored;
    for (const auto& token : description.at("added_tokens"))
        ignored.insert(token.at("id").get<std::int64_t>());
    // Empty arguments leave just the words of the prompt templates.
    for (const auto& prompt : {EmbeddingGemmaPrompt::query(""), EmbeddingGemmaPrompt::document({"", ""})}) {
        // Stored as class ids, like the documents below; a raw id would miss the same word in
        // another case.
        for (const auto id : encoder.encode(prompt)) ignored.insert(classOf[id]);
    }
    std::vector<std::vector<std::int64_t>> documents;
    documents.reserve(corpus.size());
    for (const auto& document : corpus) {
        auto ids = encoder.encode(EmbeddingGemmaPrompt::document({document.title, document.text}));
        for (auto& id : ids) id = classOf[id];
        documents.push_back(std::move(ids));
    }

    // One direction of the stream is left to the picture markers.
    auto& words = options.words;
    // Words use at most columns 0 to 510, which keeps column 511 free for the markers.
    words.dimensions = std::min(words.dimensions, kStreamWidth - 1);
    // from_blob borrows the vector's memory without copying, so `classOf` must outlive this
    // tensor. The const_cast only satisfies the signature; the ids are just read.
    const auto classes = at::from_blob(const_cast<std::int64_t*>(classOf.data()), {config.vocabSize},
                                       at::TensorOptions().dtype(at::kLong));
    auto embeddings = at::zeros({config.vocabSize, kStreamWidth}, at::TensorOptions().dtype(at::kFloat));
    // index_select copies the row of each id's class, so "Flight" and "flight" end up with equal
    // embeddings.
    embeddings.narrow(1, 0, words.dimensions)
        .copy_(wordVectors(documents, config.vocabSize, ignored, words).index_select(0, classes));
    // The soft token is passed over here, because the vision tower's rows take its place.
    for (const auto& token : description.at("added_tokens")) {
        const auto& content = token.at("content");
        if (content == kImageOpeningMarker || content == kImageClosingMarker)
            embeddings[token.at("id").get<std::int64_t>()][kStreamWidth - 1] = 1.0f;
    }
    // Scaling after the markers are set brings their 1 down to 0.05 along with the words.
    embeddings *= kEmbeddingScale;

    checkpoint.setConfigBlock("text_config", json::encode(config));
    std::map<std::string, at::Tensor> named;
    for (const auto& [name, tensor] : textWeights(config, embeddings))
        named.emplace("language_model." + name, tensor.to(at::kBFloat16));
    checkpoint.writeWeights("model.safetensors", named);

    std::vector<std::string> names = {"config.json", "tokenizer.json", "model.safetensors"};
    if (options.pictures) {
        checkpoint.setConfigBlock("vision_config", testsupport::standardVisionConfig());
        auto vision = testsupport::randomVisionWeights(VisionDimensions{}, /*seed=*/2, at::kBFloat16);
        // With this matrix zero, the tower's rows are zero whatever the picture shows. `at` throws
        // if the name is not among the weights, where operator[] would add a new entry.
        vision.at("embed_vision.embedding_projection.weight").zero_();
        checkpoint.writeWeights("vision.safetensors", vision);
        names.push_back("vision.safetensors");
    }

    // The digest covers the bytes on disk, so it has to be taken after model.safetensors is
    // complete; a later change to that file would make it stale.
    const std::string digest = ModelAssets::checksum(folder / "model.safetensors");
    checkpoint.writeFile("nimbret-model.json", nlohmann::json{{"source_sha256", digest}}.dump(2) + "\n");
    names.push_back("nimbret-model.json");
    return names;
}

}  // namespace nimbret::demo
