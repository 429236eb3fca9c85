/*
 * Decides which class a Unicode scalar belongs to from ICU's character properties, and uses that
 * to trim and collapse UTF-8 text. ASCII scalars are answered from a table that is filled once by
 * the same property test as the others, so both routes agree. The text functions decode one scalar
 * at a time and treat ill-formed bytes as outside the class, so such bytes stop a trim and survive
 * a collapse.
 */
#include "platform/text/CharacterClass.h"

#include <unicode/uchar.h>

#include <array>
#include <bitset>

#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

// Whether the character properties put `scalar` in the class.
bool propertiesPlace(char32_t scalar, CharacterClass characterClass) {
    const auto c = static_cast<UChar32>(scalar);
    switch (characterClass) {
        case CharacterClass::spacesAndTabs:
            // The tab is a control character by category, not a space separator, so it needs its
            // own test.
            return scalar == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
        case CharacterClass::whitespacesAndNewlines: {
            // These line and tab controls also have the control category, which the separator test
            // below would miss.
            if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
            const int8_t type = u_charType(c);
            return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
        }
        case CharacterClass::newlines:
            return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
                   scalar == 0x2029;
        case CharacterClass::whiteSpace:
            return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
        case CharacterClass::punctuation:
            // The mask turns the category into a single bit, so one AND tests all the punctuation
            // categories. Symbols such as "$" and "+" have other categories and stay out.
            return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
        case CharacterClass::letters:
            return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
        case CharacterClass::numeric:
            // The numeric type reaches beyond the number categories: the ideograph for five is a
            // letter by category but has a numeric value.
            return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        case CharacterClass::decimalDigits:
            return u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
        case CharacterClass::alphanumerics:
            // Marks count here, so a combining acute accent (U+0301) is in this class although it
            // is not in letters.
            return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        case CharacterClass::uppercase:
            return u_hasBinaryProperty(c, UCHAR_UPPERCASE);
        case CharacterClass::emojiPresentation:
            // The digits and "#" have the broader Emoji property but not this one, so plain text
            // digits stay out.
            return u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
    }
    return false;
}

// Which ASCII scalars each class holds, so that ASCII text is classed without a property lookup.
const std::bitset<128>& asciiMembers(CharacterClass characterClass) {
    // Counted from the last enumerator, whose value 10 gives 11 rows. A class added after it would
    // index past the table unless this line changes too.
    static constexpr std::size_t classes = static_cast<std::size_t>(CharacterClass::emojiPresentation) + 1;
    // A local static is initialized once even when several threads arrive together, and it is only
    // read afterwards, so no lock is needed.
    static const std::array<std::bitset<128>, classes> ascii = [] {
        std::array<std::bitset<128>, classes> out;
        for (std::size_t c = 0; c < classes; ++c) {
            for (char32_t scalar = 0; scalar < 128; ++scalar)
                out[c][scalar] = propertiesPlace(scalar, static_cast<CharacterClass>(c));
        }
        return out;
    }();
    return ascii[static_cast<std::size_t>(characterClass)];
}

}  // namespace

bool isInClass(char32_t scalar, CharacterClass characterClass) {
    if (scalar < 128) return asciiMembers(characterClass)[scalar];
    return propertiesPlace(scalar, characterClass);
}

bool startsWithClass(std::string_view character, CharacterClass characterClass) {
    if (character.empty()) return false;
    const utf8::Scalar scalar = utf8::decode(character, 0);
    return scalar.valid && isInClass(scalar.value, characterClass);
}

std::string_view trimmedStart(std::string_view text, CharacterClass characterClass) {
    std::size_t start = 0;
    while (start < text.size()) {
        const utf8::Scalar scalar = utf8::decode(text, start);
        if (!scalar.valid || !isInClass(scalar.value, characterClass)) break;
        start += scalar.length;
    }
    return text.substr(start);
}

std::string_view trimmedEnd(std::string_view text, CharacterClass characterClass) {
    std::size_t end = text.size();
    while (end > 0) {
        // end stays on a scalar boundary, so stepping back finds the whole last scalar. For "a"
        // followed by a space and a tab, end goes 3, 2, 1 and stops at the "a".
        const std::size_t start = utf8::previousScalarStart(text, end);
        const utf8::Scalar scalar = utf8::decode(text, start);
        if (!scalar.valid || !isInClass(scalar.value, characterClass)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trimmed(std::string_view text, CharacterClass characterClass) {
    return trimmedEnd(trimmedStart(text, characterClass), characterClass);
}

std::string collapsed(std::string_view text, CharacterClass characterClass) {
    // Fetched once, so that an ASCII byte in the loop costs one bit test.
    const std::bitset<128>& inASCII = asciiMembers(characterClass);

    std::string out;
    // Each run of at least one byte becomes a single space, so the result never outgrows the input
    // and this reservation is enough.
    out.reserve(text.size());
    std::size_t kept = 0;  // where the bytes not yet copied begin
    bool inRun = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::size_t length = 1;
        bool member = false;
        if (byte < 0x80) {
            member = inASCII[byte];
        } else {
            const utf8::Scalar scalar = utf8::decode(text, at);
            length = scalar.length;
            member = scalar.valid && isInClass(scalar.value, characterClass);
        }
        if (member) {
            // Copies the bytes since the last member; inside a run there are none, since kept
            // equals at. For "a", space, tab, "b", the space appends "a" and one space, the tab
            // appends nothing, and the final append adds "b".
            out.append(text, kept, at - kept);
            if (!inRun) out.push_back(' ');
            inRun = true;
            kept = at + length;
        } else {
            inRun = false;
        }
        at += length;
    }
    // When the text ends in a run, kept equals text.size(), which append accepts as a start and
    // copies nothing.
    out.append(text, kept);
    return out;
}

}  // namespace nimbret
