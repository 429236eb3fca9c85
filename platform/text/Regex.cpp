/*
 * Runs ICU regular expressions on UTF-16 copies of UTF-8 text and reports matches as byte ranges
 * of the original. The constructor compiles the pattern once; each search then builds a UTF16Text,
 * makes its own matcher over it and turns ICU's indices into byte offsets through matchAt. Copies
 * of a Regex share the compiled pattern, and a null pattern makes every search come back without a
 * match. replacingMatches is built on allMatches.
 */
#include "platform/text/Regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

// A text as UTF-16 for ICU, with the way back from UTF-16 indices to byte offsets of the original text.
class UTF16Text {
  public:
    explicit UTF16Text(std::string_view text) : size_(text.size()) {
        bool ascii = true;
        for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
            const auto length = static_cast<int32_t>(text.size());
            char16_t* units = string_.getBuffer(length);
            if (!units) return;  // out of memory: an empty text, which matches as little as possible
            for (int32_t i = 0; i < length; ++i)
                units[i] = static_cast<char16_t>(text[static_cast<std::size_t>(i)]);
            // Sets the string's length and ends the direct write; until this call the string
            // cannot be used normally.
            string_.releaseBuffer(length);
            return;
        }
        offsets_.reserve(text.size() + 1);
        for (std::size_t offset = 0; offset < text.size();) {
            const utf8::Scalar scalar = utf8::decode(text, offset);
            const UChar32 value = static_cast<UChar32>(scalar.value);
            offsets_.push_back(offset);
            // A scalar above U+FFFF takes two UTF-16 units, and both map to its first byte, which
            // keeps offsets_ aligned with string_. "a😀" gives 0, 1, 1 and then the end entry 5.
            if (value > 0xFFFF) offsets_.push_back(offset);
            string_.append(value);
            offset += scalar.length;
        }
        // The end entry lets a match that stops at the end of the text map to text.size(), and
        // gives the search in index() an answer for that offset.
        offsets_.push_back(text.size());
    }

    const icu::UnicodeString& string() const { return string_; }

    // The byte offset of UTF-16 index `index`.
    std::size_t byteOffset(int64_t index) const {
        const auto i = static_cast<std::size_t>(index);
        if (offsets_.empty()) return i < size_ ? i : size_;
        return i < offsets_.size() ? offsets_[i] : size_;
    }

    // The UTF-16 index of byte offset `offset` (a scalar boundary).
    int32_t index(std::size_t offset) const {
        if (offsets_.empty()) return static_cast<int32_t>(offset < size_ ? offset : size_);
        std::size_t low = 0, high = offsets_.size() - 1;
        // With entries 0, 1, 1, 5, offset 1 gives index 1, the first unit of the surrogate pair,
        // so a search never starts between the two halves.
        while (low < high) {  // first index whose offset is >= `offset`
            const std::size_t middle = (low + high) / 2;
            if (offsets_[middle] < offset)
                low = middle + 1;
            else
                high = middle;
        }
        return static_cast<int32_t>(low);
    }

  private:
    std::size_t size_;
    icu::UnicodeString string_;
    std::vector<std::size_t> offsets_;  // empty for ASCII text, whose indices are its offsets
};

Regex::Match matchAt(const icu::RegexMatcher& matcher, const UTF16Text& text) {
    UErrorCode status = U_ZERO_ERROR;
    Regex::Match match;
    match.range = {text.byteOffset(matcher.start64(status)), text.byteOffset(matcher.end64(status))};
    const int32_t groups = matcher.groupCount();
    match.groups.reserve(static_cast<std::size_t>(groups));
    for (int32_t group = 1; group <= groups; ++group) {
        // Cleared for each group because ICU calls do nothing once status holds an error; one
        // failed group would otherwise make all later ones absent.
        status = U_ZERO_ERROR;
        const int64_t start = matcher.start64(group, status);
        const int64_t end = matcher.end64(group, status);
        // ICU reports -1 as the start of a group that took no part. An absent entry is still
        // added, so that group n stays at groups[n - 1].
        if (U_FAILURE(status) || start < 0) {
            match.groups.emplace_back();
        } else {
            match.groups.emplace_back(TextRange{text.byteOffset(start), text.byteOffset(end)});
        }
    }
    return match;
}

}  // namespace

std::optional<TextRange> Regex::Match::group(std::size_t number) const {
    if (number == 0) return range;
    if (number > groups.size()) return std::nullopt;
    return groups[number - 1];
}

Regex::Regex(std::string_view pattern, RegexOptions options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    const std::string valid = utf8::repaired(pattern);
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(valid), flags, parseError, status));
    // On failure pattern_ stays null, which is what isValid() and the searches test.
    if (U_SUCCESS(status) && compiled) pattern_ = std::move(compiled);
}

Regex::~Regex() = default;
// Copying shares the compiled pattern. As the copy operations are declared, there are no implicit
// moves: moving from a Regex copies it and leaves the source usable.
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

std::optional<Regex::Match> Regex::firstMatch(std::string_view text, std::size_t from) const {
    if (!pattern_ || from > text.size()) return std::nullopt;
    // The matcher refers to this string without copying it, so utf16 is declared before the
    // matcher and outlives it. The other searches depend on the same order.
    const UTF16Text utf16(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(utf16.string(), status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;
    // The whole text is handed over and only the start index moves; cutting the text at `from`
    // would hide earlier characters from look-behind and shift the ranges.
    if (!matcher->find(utf16.index(from), status) || U_FAILURE(status)) return std::nullopt;
    return matchAt(*matcher, utf16);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
    std::vector<Match> matches;
    if (!pattern_) return matches;
    const UTF16Text utf16(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(utf16.string(), status));
    if (U_FAILURE(status) || !matcher) return matches;
    while (matcher->find(status) && U_SUCCESS(status)) matches.push_back(matchAt(*matcher, utf16));
    return matches;
}

bool Regex::hasMatch(std::string_view text) const {
    if (!pattern_) return false;
    const UTF16Text utf16(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(utf16.string(), status));
    if (U_FAILURE(status) || !matcher) return false;
    return matcher->find(status) && U_SUCCESS(status);
}

std::string Regex::replacingMatches(std::string_view text, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;
    for (const Match& match : allMatches(text)) {
        // Copies the gap since the last match from the original bytes, so ill-formed bytes outside
        // matches survive unchanged. Replacing \d+ by "#" in "a1b22" moves `copied` from 0 to 2 to
        // 5 and gives "a#b#". An empty match has begin equal to end, so it only inserts the
        // replacement.
        out.append(text.substr(copied, match.range.begin - copied));
        out.append(replacement);
        copied = match.range.end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string Regex::escaped(std::string_view literal) {
    // \Q...\E would end early at a literal "\E"; escaping each special character has no such case.
    static constexpr std::string_view special = "\\^$.|?*+()[]{}-/#&~ ";
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        // Working bytewise is enough: the special characters are all ASCII, and no byte of a
        // multibyte UTF-8 sequence is below 0x80. "a.b" becomes "a\.b".
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace nimbret
