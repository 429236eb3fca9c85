/*
 * Turns text into a vector of fixed length by hashing its words. Text is converted to UTF-16 and
 * lowercased for ICU, cut into words at character boundaries, stemmed, and checked against the
 * stop words. Each word kept, and each neighbouring pair, then adds a signed weight to one slot
 * before the whole is normalised. Queries and documents take this same path, which makes their
 * vectors comparable. Calls share only the constant stop words and, within a thread, a break
 * iterator.
 */
#include "support/HashingEmbedder.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace nimbret {

namespace {

using UText16 = std::u16string;

UText16 utf16(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // With no buffer this call only measures, and reports an overflow for any text that isn't
    // empty. The status must be reset before the second call, as ICU functions do nothing when
    // given a failed status.
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    UText16 out(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error("Cannot read the text as UTF-8");
    return out;
}

UText16 lowercased(const UText16& text) {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects ICU's root locale, so the machine's language doesn't matter.
    // The length is measured because lowercasing can change it: "İ" becomes "i" and a combining
    // dot.
    int32_t length = u_strToLower(nullptr, 0, text.data(), static_cast<int32_t>(text.size()), "", &status);
    UText16 out(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(out.data(), length, text.data(), static_cast<int32_t>(text.size()), "", &status);
    if (U_FAILURE(status)) throw std::runtime_error("Cannot lowercase the text");
    return out;
}

// A word with the byte offset at which each of its characters ends.
struct Word {
    std::string text;
    // For "né" with a precomposed é these are 1 and 3, as é takes two bytes in UTF-8.
    std::vector<std::size_t> characterEnds;
};

bool isLetterOrNumber(UChar32 scalar) {
    return u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// A character break iterator over `text`, one per thread given each text in turn: opening one loads ICU's
// rules, which would cost more than splitting a passage.
UBreakIterator* characterIterator(const UText16& text) {
    struct Close {
        void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
    };
    // The iterator refers to the caller's text without copying it, so the text must outlive its
    // use, and another call on the same thread redirects it.
    thread_local std::unique_ptr<UBreakIterator, Close> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) iterator.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_SUCCESS(status))
        ubrk_setText(iterator.get(), text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("Cannot split the text into characters");
    return iterator.get();
}

// Appends the UTF-8 form of text[start, end) to `out`; an unpaired surrogate cannot be written.
void appendUTF8(const UText16& text, int32_t start, int32_t end, std::string& out) {
    // U16_NEXT moves `offset` on by one or two units, which is why the loop has no step of its
    // own.
    for (int32_t offset = start; offset < end;) {
        UChar32 scalar;
        U16_NEXT(text.data(), offset, end, scalar);
        if (U_IS_SURROGATE(scalar)) throw std::runtime_error("Cannot write the text as UTF-8");
        char bytes[U8_MAX_LENGTH];
        int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, scalar);
        out.append(bytes, static_cast<std::size_t>(length));
    }
}

std::vector<Word> words(const UText16& text) {
    std::vector<Word> out;
    if (text.empty()) return out;
    UBreakIterator* characters = characterIterator(text);
    bool inWord = false;
    for (int32_t start = ubrk_first(characters), end = ubrk_next(characters); end != UBRK_DONE;
         start = end, end = ubrk_next(characters)) {
        UChar32 first;
        int32_t offset = start;
        // Only the first scalar decides, so combining marks stay with their letter. A copy of
        // `start` is used because the macro advances it.
        U16_NEXT(text.data(), offset, end, first);
        if (!isLetterOrNumber(first)) {
            inWord = false;
            continue;
        }
        // A word is opened only at its first character, so separators in a row leave no empty
        // words: "ab, c" gives "ab" and "c".
        if (!inWord) out.emplace_back();
        inWord = true;
        Word& word = out.back();
        appendUTF8(text, start, end, word.text);
        word.characterEnds.push_back(word.text.size());
    }
    return out;
}

// Drops the first suffix the word ends with, when the word has more than suffix + 2 characters.
std::string stemmed(const Word& word) {
    // The order matters: "boxes" loses "es" and gives "box", where trying "s" first would give
    // "boxe". A suffix that is too long for the word is passed over for the next, so "uses" keeps
    // its "e" and becomes "use".
    static constexpr std::string_view suffixes[] = {"ing", "ed", "es", "s"};
    const std::size_t characters = word.characterEnds.size();
    for (auto suffix : suffixes) {
        if (characters <= suffix.size() + 2) continue;
        // The length check above leaves at least three characters before the suffix, so the index
        // below can't underflow. For "boxes" and "es" it is 5 - 2 - 1 = 2, the end of "x", giving
        // a cut at byte 3.
        std::string_view text = word.text;
        // The suffix must be the last characters themselves, not the tail of a longer character.
        std::size_t cut = word.characterEnds[characters - suffix.size() - 1];
        if (text.size() - cut == suffix.size() && text.substr(cut) == suffix)
            return std::string(text.substr(0, cut));
    }
    return word.text;
}

void addFeature(std::vector<float>& vector, std::string_view feature, float weight) {
    std::uint64_t hash = HashingEmbedder::fnv1a64(feature);
    // The constructor's minimum dimension of 1 keeps this from dividing by zero. Different
    // features may share a slot; with the sign taken from the hash, they can cancel as well as add
    // up.
    auto index = static_cast<std::size_t>(hash % vector.size());
    vector[index] += (hash >> 63) == 0 ? weight : -weight;
}

}  // namespace

HashingEmbedder::HashingEmbedder(int dimension) : dimension_(dimension) {
    if (dimension < 1) throw std::invalid_argument("A hashing embedder needs a dimension of at least 1");
}

const std::unordered_set<std::string>& HashingEmbedder::stopWords() {
    static const std::unordered_set<std::string> words{
        "a",    "an",  "and",  "are",  "at",    "be",     "for",    "from",  "i",    "in",  "is",
        "it",   "me",  "my",   "of",   "on",    "or",     "that",   "the",   "this", "to",  "was",
        "with", "you", "your", "task", "query", "search", "result", "title", "text", "none"};
    return words;
}

std::string HashingEmbedder::modelID() const {
    return "hashing-" + std::to_string(dimension_);
}

std::vector<std::vector<float>> HashingEmbedder::embedQueries(const std::vector<std::string>& queries) const {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(queries.size());
    for (const auto& query : queries) vectors.push_back(vector(query));
    return vectors;
}

std::vector<std::vector<float>> HashingEmbedder::embedDocuments(
    const std::vector<EmbeddingDocument>& documents) const {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(documents.size());
    // The space keeps the title's last word apart from the text's first, yet the two can still
    // form a neighbouring pair.
    for (const auto& document : documents) vectors.push_back(vector(document.title + " " + document.text));
    return vectors;
}

std::vector<std::vector<float>> HashingEmbedder::embedImages(const std::vector<Picture>& images) const {
    return std::vector<std::vector<float>>(images.size(),
                                           std::vector<float>(static_cast<std::size_t>(dimension_), 0));
}

std::vector<float> HashingEmbedder::vector(std::string_view text) const {
    std::vector<std::string> kept;
    for (const auto& word : words(lowercased(utf16(text)))) {
        auto stem = stemmed(word);
        // The stem is what gets looked up, so "results" is dropped as "result".
        if (!stopWords().contains(stem)) kept.push_back(std::move(stem));
    }
    std::vector<float> vector(static_cast<std::size_t>(dimension_), 0);
    for (const auto& word : kept) addFeature(vector, word, 1);
    // Pairs join neighbours among the kept words, so "cats and dogs" yields "cat dog". Starting at
    // 1 also makes the loop do nothing for zero or one word.
    for (std::size_t k = 1; k < kept.size(); ++k) addFeature(vector, kept[k - 1] + " " + kept[k], 0.5f);
    return l2Normalized(std::move(vector));
}

std::vector<std::string> HashingEmbedder::letterOrNumberRuns(std::string_view text) {
    std::vector<std::string> runs;
    // Neither lowercased nor stemmed, so the runs keep the spelling of the text.
    for (auto& word : words(utf16(text))) runs.push_back(std::move(word.text));
    return runs;
}

std::uint64_t HashingEmbedder::fnv1a64(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    // Read as unsigned because a signed char would sign-extend bytes from 0x80 up and change the
    // hash. The multiplication wraps modulo 2^64, as the algorithm expects.
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace nimbret
