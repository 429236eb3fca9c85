#pragma once

// Tokenizer files for tests, made at test time: a small synthetic "tokenizer.json" of the Gemma shape (byte
// fallback, spaces as "▁", special and media marker tokens, merges learnt from a little multilingual corpus),
// written into a TemporaryFolder, and the real 262,144-entry file when scripts/fetch-fixtures has fetched it.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/Paths.h"
#include "support/TemporaryFolder.h"

namespace nimbret::testsupport {

using OrderedJson = nlohmann::ordered_json;

inline std::string byteToken(int byte) {
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", byte);
    return text;
}

inline const std::vector<std::string>& specialTokens() {
    static const std::vector<std::string> tokens = {"<pad>",    "<eos>",     "<bos>",   "<unk>",
                                                    "<|image>", "<|image|>", "<image|>"};
    return tokens;
}

// The one-scalar tokens of the synthetic vocabulary besides the byte tokens.
inline std::vector<std::string> syntheticCharacters() {
    std::vector<std::string> characters = {"\u2581", "\t", "\n"};
    for (char c = 33; c < 127; ++c) characters.emplace_back(1, c);
    for (const char* c : {"é",  "è",  "ü",  "ß", "ж", "д", "и", "е", "т", "中", "文",
                          "日", "本", "語", "ا", "ل", "م", "—", "’", "…", "€",  "ñ"}) {
        characters.emplace_back(c);
    }
    return characters;
}

// Sentences the merges are learnt from, in several scripts and with runs of spaces.
inline const std::vector<std::string>& syntheticCorpus() {
    static const std::vector<std::string> corpus = {
        "the quick brown fox jumps over the lazy dog",
        "there is the thing that they then thought about",
        "in the end, the theory of the other one is the best",
        "  indented  text  with   double   spaces    here",
        "café crème über straße niño señor",
        "жизнь идет тест дети жить",
        "中文 日本語 中文文本 日本",
        "السلام الملك",
        "it’s 2024 — 100€ … done",
        "function(x) { return x + 1; } // the end",
    };
    return corpus;
}

// The synthetic tokenizer.json as a JSON object; tests change parts of it before writing it out. The merges
// are learnt greedily (most frequent adjacent pair first) from the corpus, `mergeCount` of them at most.
inline OrderedJson syntheticTokenizer(std::size_t mergeCount = 400) {
    OrderedJson vocab = OrderedJson::object();
    std::int64_t next = 0;
    for (const auto& token : specialTokens()) vocab[token] = next++;
    for (int byte = 0; byte < 256; ++byte) vocab[byteToken(byte)] = next++;
    for (const auto& c : syntheticCharacters()) vocab[c] = next++;

    // Corpus as sequences of one-scalar symbols, spaces already "▁".
    std::vector<std::vector<std::string>> sequences;
    for (std::string line : syntheticCorpus()) {
        std::vector<std::string> symbols;
        for (std::size_t i = 0; i < line.size();) {
            std::size_t length = 1;
            const auto lead = static_cast<unsigned char>(line[i]);
            if (lead >= 0xF0)
                length = 4;
            else if (lead >= 0xE0)
                length = 3;
            else if (lead >= 0xC0)
                length = 2;
            std::string symbol = line.substr(i, length);
            symbols.push_back(symbol == " " ? "\u2581" : symbol);
            i += length;
        }
        sequences.push_back(symbols);
    }
    OrderedJson merges = OrderedJson::array();
    for (std::size_t m = 0; m < mergeCount; ++m) {
        std::map<std::pair<std::string, std::string>, int> counts;
        for (const auto& s : sequences) {
            for (std::size_t i = 0; i + 1 < s.size(); ++i) ++counts[{s[i], s[i + 1]}];
        }
        const auto best = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;  // first of the most frequent pairs, in key order
        });
        if (best == counts.end() || best->second < 2) break;
        const auto [left, right] = best->first;
        merges.push_back(OrderedJson::array({left, right}));
        if (!vocab.contains(left + right)) vocab[left + right] = next++;
        for (auto& s : sequences) {
            std::vector<std::string> merged;
            for (std::size_t i = 0; i < s.size(); ++i) {
                if (i + 1 < s.size() && s[i] == left && s[i + 1] == right) {
                    merged.push_back(left + right);
                    ++i;
                } else {
                    merged.push_back(s[i]);
                }
            }
            s = std::move(merged);
        }
    }

    OrderedJson added = OrderedJson::array();
    for (std::size_t id = 0; id < specialTokens().size(); ++id) {
        added.push_back({{"id", id},
                         {"content", specialTokens()[id]},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    }
    return OrderedJson{
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}},
        {"pre_tokenizer",
         {{"type", "Split"},
          {"pattern", {{"String", " "}}},
          {"behavior", "MergedWithPrevious"},
          {"invert", false}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", OrderedJson::array({{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}},
                                         {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                         {{"SpecialToken", {{"id", "<eos>"}, {"type_id", 0}}}}})},
          {"special_tokens",
           {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}},
            {"<eos>", {{"id", "<eos>"}, {"ids", {1}}, {"tokens", {"<eos>"}}}}}}}},
        {"decoder", nullptr},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", "<unk>"},
          {"continuing_subword_prefix", nullptr},
          {"end_of_word_suffix", nullptr},
          {"fuse_unk", true},
          {"byte_fallback", true},
          {"ignore_merges", false},
          {"vocab", vocab},
          {"merges", merges}}},
    };
}

// The id of `token` in a tokenizer description's vocabulary.
inline std::int64_t vocabularyID(const OrderedJson& tokenizer, const std::string& token) {
    return tokenizer.at("model").at("vocab").at(token).get<std::int64_t>();
}

// The folder of the real tokenizer.json that scripts/fetch-fixtures puts into the build tree, if it is there.
inline std::optional<std::filesystem::path> realTokenizerFolder() {
    const auto folder = files::executableDirectory().parent_path() / "fixtures" / "gemma3";
    if (!std::filesystem::exists(folder / "tokenizer.json")) return std::nullopt;
    return folder;
}

inline constexpr const char* kRealTokenizerMissing =
    "the real tokenizer.json is not in the build tree; run scripts/fetch-fixtures to fetch it";

// Random texts over mixed scripts, emoji and other scalars outside the vocabulary, runs of spaces (and tabs
// and line breaks when `controls`), words of the corpus and, when `illFormed`, bytes that are not UTF-8.
inline std::string randomText(std::mt19937& random, bool controls, bool illFormed) {
    static const std::vector<std::string> pieces = {
        "the",    "quick",  "there",  " ",   "  ",       "     ",  "é",    "жизнь",       "中文",
        "日本語", "السلام", "—",      "’s",  "…",        "€",      "😀",    "👩‍💻", "🇫🇷",
        "𝔘",      "ﬁ",      "한국어", "ไทย", "ελληνικά", "\u2581", "x+1;", "{",           "}",
        "<",      ">",      "|",      "100", "über",     "ñ",      "a",    "b",           "\u00A0",
    };
    static const std::vector<std::string> controlPieces = {"\t", "\n", "\n\n", "\t\t", "\r\n"};
    static const std::vector<std::string> illFormedPieces = {"\xFF", "\xC3", "\xE2\x96", "\x80\x80",
                                                             "\xED\xA0\x80"};
    std::uniform_int_distribution<int> length(0, 40);
    std::string text;
    const int count = length(random);
    for (int i = 0; i < count; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, 9)(random);
        if (controls && kind == 0) {
            text += controlPieces[random() % controlPieces.size()];
        } else if (illFormed && kind == 1) {
            text += illFormedPieces[random() % illFormedPieces.size()];
        } else if (kind == 2) {
            text += static_cast<char>(std::uniform_int_distribution<int>(32, 126)(random));
        } else if (kind == 3) {
            // Any scalar of the Basic Multilingual Plane outside the surrogates.
            char32_t c = std::uniform_int_distribution<char32_t>(0xA0, 0xFFFD)(random);
            if (c >= 0xD800 && c <= 0xDFFF) c = 0x4E00;
            std::string bytes;
            if (c < 0x800) {
                bytes = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            } else {
                bytes = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (c & 0x3F))};
            }
            text += bytes;
        } else {
            text += pieces[random() % pieces.size()];
        }
    }
    return text;
}

}  // namespace nimbret::testsupport
