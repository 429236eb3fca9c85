#include "platform/documents/RichTextReader.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/text/UTF8.h"

namespace nimbret::documents {

namespace {

// Destinations whose text is not body text. A shape's result ("\shprslt") is the copy of the shape for
// readers that do not read shapes: its text is read from the shape's instructions instead.
const std::set<std::string, std::less<>>& skippedDestinations() {
    static const std::set<std::string, std::less<>> names{"fonttbl",    "colortbl",
                                                          "stylesheet", "info",
                                                          "pict",       "object",
                                                          "header",     "headerl",
                                                          "headerr",    "headerf",
                                                          "footer",     "footerl",
                                                          "footerr",    "footerf",
                                                          "listtable",  "listoverridetable",
                                                          "revtbl",     "rsidtbl",
                                                          "generator",  "xmlnstbl",
                                                          "themedata",  "colorschememapping",
                                                          "datastore",  "latentstyles",
                                                          "fldinst",    "filetbl",
                                                          "pgdsctbl",   "nonshppict",
                                                          "shprslt",    "private",
                                                          "mmathPr",    "listtext",
                                                          "pntxtb",     "pntxta"};
    return names;
}

// Control words that stand for one character.
std::optional<char32_t> characterOfWord(std::string_view word) {
    static constexpr std::pair<std::string_view, char32_t> table[] = {
        {"par", U'\n'},           {"line", U'\n'},          {"sect", U'\n'},        {"page", U'\n'},
        {"row", U'\n'},           {"tab", U'\t'},           {"cell", U'\t'},        {"emdash", U'\u2014'},
        {"endash", U'\u2013'},    {"bullet", U'\u2022'},    {"lquote", U'\u2018'},  {"rquote", U'\u2019'},
        {"ldblquote", U'\u201C'}, {"rdblquote", U'\u201D'}, {"emspace", U'\u2003'}, {"enspace", U'\u2002'},
        {"qmspace", U'\u2005'},   {"zwj", U'\u200D'},       {"zwnj", U'\u200C'},
    };
    for (const auto& [name, character] : table)
        if (name == word) return character;
    return std::nullopt;
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// The converter for a Windows code page number; Windows-1252 when ICU knows no converter for it.
std::unique_ptr<UConverter, ConverterCloser> converterFor(int codePage) {
    std::string names[3];
    if (codePage == 65001)
        names[0] = "UTF-8";
    else if (codePage == 10000)
        names[0] = "macintosh";
    else
        names[0] = "cp" + std::to_string(codePage);
    names[1] = "windows-" + std::to_string(codePage);
    names[2] = "windows-1252";
    for (const std::string& name : names) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name.c_str(), &status));
        if (U_SUCCESS(status) && converter) return converter;
    }
    return nullptr;
}

struct Group {
    bool skipped = false;  // the group's text is not body text
    // The group lies in the instructions of a shape ("\shpinst") placed in body text, whose own text (a
    // text box's or a frame's, in a "\shptxt" group) is body text while the rest of them is not.
    bool inShape = false;
    bool shapeText = false;  // the group is a shape's text, a paragraph of its own
    int fallback = 1;        // characters after "\uN" that stand in for it ("\ucN")
};

class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::optional<std::string> read() {
        if (!bytes_.starts_with("{\\rtf")) return std::nullopt;
        while (position_ < bytes_.size()) {
            const char c = bytes_[position_++];
            if (c == '{') {
                flush();
                skipping_ = 0;
                groups_.push_back(groups_.empty() ? Group{} : groups_.back());
                groups_.back().shapeText = false;
            } else if (c == '}') {
                flush();
                skipping_ = 0;
                if (groups_.empty()) return std::nullopt;
                if (groups_.back().shapeText) endParagraph();
                groups_.pop_back();
                if (groups_.empty()) break;  // the outer group is closed: the document ends here
            } else if (c == '\\') {
                controlSequence();
            } else if (c == '\r' || c == '\n') {
                // Line ends in the file are no part of the text.
            } else {
                byte(static_cast<unsigned char>(c));
            }
        }
        if (!groups_.empty()) return std::nullopt;
        endLoneSurrogate();
        flush();
        return std::move(text_);
    }

  private:
    bool skipped() const { return groups_.empty() || groups_.back().skipped; }

    // One byte of text in the document's code page.
    void byte(unsigned char value) {
        if (skipping_ > 0) {
            --skipping_;
            return;
        }
        if (skipped()) return;
        endLoneSurrogate();
        pending_.push_back(static_cast<char>(value));
    }

    void character(char32_t value) {
        if (skipped()) return;
        endLoneSurrogate();
        flush();
        utf8::append(text_, value);
    }

    // Ends the text so far with a line break, unless it is empty or ends with one already.
    void endParagraph() {
        endLoneSurrogate();
        flush();
        if (!text_.empty() && text_.back() != '\n') text_.push_back('\n');
    }

    // A high surrogate that no low one follows reads as U+FFFD.
    void endLoneSurrogate() {
        if (!highSurrogate_) return;
        highSurrogate_.reset();
        flush();
        utf8::append(text_, utf8::replacementCharacter);
    }

    // A UTF-16 unit of "\uN": surrogate pairs join; a lone surrogate reads as U+FFFD.
    void unit(std::int32_t value) {
        if (value < 0) value += 65536;
        const auto code = static_cast<char32_t>(value & 0xFFFF);
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (!skipped()) endLoneSurrogate();
            highSurrogate_ = code;
        } else if (code >= 0xDC00 && code <= 0xDFFF && highSurrogate_) {
            const char32_t joined = 0x10000 + ((*highSurrogate_ - 0xD800) << 10) + (code - 0xDC00);
            highSurrogate_.reset();
            character(joined);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            character(utf8::replacementCharacter);
        } else {
            character(code == 0 ? utf8::replacementCharacter : code);
        }
    }

    // Converts the pending code-page bytes.
    void flush() {
        if (pending_.empty()) return;
        if (!converter_) converter_ = converterFor(codePage_);
        if (converter_) {
            ucnv_resetToUnicode(converter_.get());
            UErrorCode status = U_ZERO_ERROR;
            icu::UnicodeString converted(pending_.data(), static_cast<int32_t>(pending_.size()),
                                         converter_.get(), status);
            if (U_SUCCESS(status)) converted.toUTF8String(text_);
        }
        pending_.clear();
    }

    static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    void controlSequence() {
        if (position_ >= bytes_.size()) return;
        const char c = bytes_[position_];
        if (isLetter(c)) {
            controlWord();
            return;
        }
        ++position_;
        if (c == '\'') {
            if (position_ + 2 <= bytes_.size()) {
                const int high = hexValue(bytes_[position_]), low = hexValue(bytes_[position_ + 1]);
                if (high >= 0 && low >= 0) {
                    position_ += 2;
                    byte(static_cast<unsigned char>(high * 16 + low));
                }
            }
            return;
        }
        if (skipping_ > 0) {
            --skipping_;
            return;
        }
        switch (c) {
            case '\\':
            case '{':
            case '}':
                byte(static_cast<unsigned char>(c));
                break;
            case '~':
                character(U'\u00A0');
                break;
            case '_':
                character(U'\u2011');
                break;
            case '*':
                skipGroup();
                break;
            case '\n':
            case '\r':
                character(U'\n');
                break;
            default:
                break;  // "\-" (an optional hyphen) and symbols without a meaning here
        }
    }

    void controlWord() {
        const std::size_t start = position_;
        while (position_ < bytes_.size() && isLetter(bytes_[position_]) && position_ - start < 32)
            ++position_;
        const std::string_view word = bytes_.substr(start, position_ - start);
        bool hasParameter = false;
        bool negative = false;
        std::int64_t parameter = 0;
        if (position_ < bytes_.size() && bytes_[position_] == '-') {
            negative = true;
            ++position_;
        }
        for (int digits = 0;
             position_ < bytes_.size() && bytes_[position_] >= '0' && bytes_[position_] <= '9';
             ++digits, ++position_) {
            if (digits < 10) parameter = parameter * 10 + (bytes_[position_] - '0');
            hasParameter = true;
        }
        if (negative) parameter = -parameter;
        if (position_ < bytes_.size() && bytes_[position_] == ' ') ++position_;

        if (word == "bin") {  // binary data: skipped whatever the state
            if (hasParameter && parameter > 0)
                position_ +=
                    std::min<std::uint64_t>(static_cast<std::uint64_t>(parameter), bytes_.size() - position_);
            return;
        }
        if (skipping_ > 0) {
            --skipping_;
            return;
        }
        if (word == "u" && hasParameter) {
            unit(static_cast<std::int32_t>(
                std::max<std::int64_t>(-32768, std::min<std::int64_t>(65535, parameter))));
            if (!groups_.empty()) skipping_ = groups_.back().fallback;
            return;
        }
        if (word == "uc" && hasParameter && !groups_.empty()) {
            groups_.back().fallback =
                static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(parameter, 16)));
            return;
        }
        if (word == "ansicpg" && hasParameter) return setCodePage(static_cast<int>(parameter));
        if (word == "ansi") return setCodePage(1252);
        if (word == "mac") return setCodePage(10000);
        if (word == "pc") return setCodePage(437);
        if (word == "pca") return setCodePage(850);
        if (word == "shpinst") return enterShape();
        if (word == "shptxt") return enterShapeText();
        if (skippedDestinations().contains(word)) return skipGroup();
        if (const auto value = characterOfWord(word)) character(*value);
    }

    // The current group holds no body text, nor do the groups within it.
    void skipGroup() {
        if (groups_.empty()) return;
        groups_.back().skipped = true;
        groups_.back().inShape = false;
    }

    // The current group holds a shape's instructions: only their text groups hold body text, and only
    // when the group around the shape does.
    void enterShape() {
        if (groups_.empty()) return;
        const bool inBody = groups_.size() >= 2 && !groups_[groups_.size() - 2].skipped;
        groups_.back().skipped = true;
        groups_.back().inShape = inBody;
    }

    // The current group holds a shape's own text: body text when the shape's instructions are read. A
    // text box is a paragraph of its own, not part of the word it is anchored at.
    void enterShapeText() {
        if (groups_.empty() || !groups_.back().inShape) return;
        groups_.back().skipped = false;
        groups_.back().inShape = false;
        groups_.back().shapeText = true;
        endParagraph();
    }

    void setCodePage(int codePage) {
        flush();
        if (codePage == codePage_) return;
        codePage_ = codePage;
        converter_.reset();
    }

    std::string_view bytes_;
    std::size_t position_ = 0;
    std::vector<Group> groups_;
    std::string text_;
    std::string pending_;  // code-page bytes not yet converted
    std::optional<char32_t> highSurrogate_;
    int skipping_ = 0;  // fallback characters still to skip after "\uN"
    int codePage_ = 1252;
    std::unique_ptr<UConverter, ConverterCloser> converter_;
};

}  // namespace

std::optional<std::string> readRichText(std::string_view bytes) {
    return Reader(bytes).read();
}

}  // namespace nimbret::documents
