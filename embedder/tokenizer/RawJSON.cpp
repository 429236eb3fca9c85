/*
 * Parses JSON bytes into a tree of RawJSON values by recursive descent and looks up object
 * members. A Reader holds the bytes and one cursor; readValue picks a reader by the next byte, and
 * objects and arrays call it again for what they contain. Each reader starts with the cursor on
 * its first byte and leaves it just after its last. A failure throws through all levels, so no
 * partial tree gets out.
 */
#include "embedder/tokenizer/RawJSON.h"

#include <charconv>

#include "platform/text/UTF8.h"

namespace nimbret {

RawJSON::SyntaxError::SyntaxError(std::int64_t offset)
    : std::runtime_error("malformed JSON at byte " + std::to_string(offset)), offset_(offset) {}

namespace {

class Reader {
  public:
    // The bytes are viewed, not copied, so they must outlive the reader. Parsed strings are
    // copies, so the finished tree does not depend on them.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    RawJSON document() {
        skipWhitespace();
        RawJSON value = readValue(0);
        skipWhitespace();
        // Anything left after the value is an error, so "1 2" fails at byte 2.
        if (position_ != bytes_.size()) fail(position_);
        return value;
    }

  private:
    [[noreturn]] static void fail(std::size_t offset) {
        throw RawJSON::SyntaxError(static_cast<std::int64_t>(offset));
    }
    [[noreturn]] void failAtEnd() const { fail(bytes_.size()); }

    bool atEnd() const { return position_ >= bytes_.size(); }

    // The next byte; the document ends too early when there is none.
    char peek() const {
        if (atEnd()) failAtEnd();
        return bytes_[position_];
    }

    void skipWhitespace() {
        while (!atEnd()) {
            const char c = bytes_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++position_;
        }
    }

    // The depth is the number of containers around the value. The document starts at 0 and its
    // outermost container gets 1, so 512 nested containers pass and the next one fails.
    RawJSON readValue(int depth) {
        switch (peek()) {
            case 'n':
                return literal(4, RawJSON(RawJSON::Null{}));
            case 't':
                return literal(4, RawJSON(true));
            case 'f':
                return literal(5, RawJSON(false));
            case '{':
                return readObject(depth + 1);
            case '[':
                return readArray(depth + 1);
            case '"':
                return RawJSON(readString());
            default:
                // Every other byte lands here. One that can't be in a number is not consumed and
                // gives 0, and the caller then trips over it: "[x]" fails at byte 1, where a comma
                // or bracket is due.
                return RawJSON(readNumber());
        }
    }

    // Only the first letter was looked at; the literal's length is skipped unchecked.
    RawJSON literal(std::size_t length, RawJSON value) {
        // The cursor never passes the end, so the subtraction can't wrap around.
        if (bytes_.size() - position_ < length) failAtEnd();
        position_ += length;
        return value;
    }

    RawJSON readObject(int depth) {
        if (depth > RawJSON::kMaximumDepth) fail(position_);
        ++position_;  // {
        RawJSON::Object members;
        skipWhitespace();
        // The empty object needs its own check because the loop demands a key each time round. For
        // the same reason {"a":1,} fails at byte 7, the closing brace.
        if (peek() == '}') {
            ++position_;
            return RawJSON(std::move(members));
        }
        while (true) {
            skipWhitespace();
            if (peek() != '"') fail(position_);
            std::string key = readString();
            skipWhitespace();
            if (peek() != ':') fail(position_);
            ++position_;
            skipWhitespace();
            RawJSON value = readValue(depth);
            members.emplace_back(std::move(key), std::move(value));
            skipWhitespace();
            const char c = peek();
            ++position_;
            if (c == '}') return RawJSON(std::move(members));
            // The cursor is already past the byte, so one is taken off to report the byte itself.
            if (c != ',') fail(position_ - 1);
        }
    }

    RawJSON readArray(int depth) {
        if (depth > RawJSON::kMaximumDepth) fail(position_);
        ++position_;  // [
        RawJSON::Array elements;
        skipWhitespace();
        // Without this check "[]" would become an array holding one 0, because readNumber accepts
        // an empty run.
        if (peek() == ']') {
            ++position_;
            return RawJSON(std::move(elements));
        }
        while (true) {
            skipWhitespace();
            elements.push_back(readValue(depth));
            skipWhitespace();
            const char c = peek();
            ++position_;
            if (c == ']') return RawJSON(std::move(elements));
            if (c != ',') fail(position_ - 1);
        }
    }

    // Four hexadecimal digits after "\u" (position_ is just after the "u"). A byte that is not one fails
    // just after the "u"; the end of the input before the fourth digit fails at the end.
    std::uint32_t readHex4() {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            if (position_ + i >= bytes_.size()) failAtEnd();
            const char c = bytes_[position_ + i];
            std::uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                fail(position_);
            }
            // For the digits 2581 the value goes 2, 37, 600, 9601, which is U+2581.
            value = value * 16 + digit;
        }
        position_ += 4;
        return value;
    }

    std::string readString() {
        ++position_;  // opening quote
        std::string out;
        while (true) {
            // Copy the plain run up to the next quote or backslash in one step.
            const std::size_t stop = bytes_.find_first_of("\"\\", position_);
            // No closing quote is left, so the string runs off the end of the document.
            if (stop == std::string_view::npos) failAtEnd();
            out.append(bytes_.substr(position_, stop - position_));
            // Steps over the quote or backslash found. After a backslash the next byte is taken by
            // the switch, so an escaped quote can't end the string.
            position_ = stop + 1;
            if (bytes_[stop] == '"') return out;
            const char escaped = peek();
            ++position_;
            switch (escaped) {
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u':
                    utf8::append(out, readEscapedScalar());
                    break;
                // Covers the quote, backslash and slash, which stand for themselves. Other letters
                // are treated alike: "\q" gives q.
                default:
                    out.push_back(escaped);
                    break;
            }
        }
    }

    // The scalar of a "\u" escape whose "u" was just read, combining a surrogate pair written as two escapes.
    char32_t readEscapedScalar() {
        std::uint32_t value = readHex4();
        // Near the end of the input substr gives a shorter view, which compares unequal, so no
        // separate bounds check is needed.
        if (value >= 0xD800 && value <= 0xDBFF && bytes_.substr(position_, 2) == "\\u") {
            position_ += 2;
            const std::uint32_t low = readHex4();
            // A high surrogate pairs only with a low one; anything else would make up a wrong character.
            if (low < 0xDC00 || low > 0xDFFF) fail(position_);
            // Each half carries ten bits. For D83D and DE00 that is 61 * 1024 + 512 + 65536 =
            // 128512, or U+1F600.
            value = (value - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
        }
        // Catches a surrogate left without its partner, which has no valid UTF-8 form to append.
        if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) fail(position_);
        return value;
    }

    // Takes the whole run first and judges it afterwards, so the cursor ends up behind the number
    // even when the result is 0.
    std::int64_t readNumber() {
        const std::size_t start = position_;
        while (!atEnd()) {
            const char c = bytes_[position_];
            if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e')) break;
            ++position_;
        }
        std::string_view run = bytes_.substr(start, position_ - start);
        // A leading "+" is allowed; from_chars takes only "-".
        if (!run.empty() && run.front() == '+') {
            run.remove_prefix(1);
            // Otherwise "+-5" would read as -5 once the plus is gone.
            if (!run.empty() && run.front() == '-') return 0;
        }
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
        // The error covers overflow, as in 9223372036854775808. The end check covers runs that
        // only begin as an integer: "1.5" stops at the point and gives 0, not 1.
        if (error != std::errc() || end != run.data() + run.size() || run.empty()) return 0;
        return value;
    }

    std::string_view bytes_;
    std::size_t position_ = 0;
};

}  // namespace

RawJSON RawJSON::parse(std::string_view bytes) {
    return Reader(bytes).document();
}

const RawJSON* RawJSON::member(std::string_view key) const {
    const Object* members = object();
    if (!members) return nullptr;
    // A linear search, fine for small objects; walk object() directly to visit a large one. The
    // returned pointer refers into this value and lasts only as long as its members stay in place.
    for (const auto& [name, value] : *members) {
        if (name == key) return &value;
    }
    return nullptr;
}

}  // namespace nimbret
