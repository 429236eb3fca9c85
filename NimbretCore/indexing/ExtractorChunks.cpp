// The chunker of the extractor: cleaning, paragraphs, buffers and the cutting of long paragraphs.

#include "NimbretCore/indexing/Extractor.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

// An emitted text is kept only with at least this many characters after trimming.
constexpr std::size_t shortestChunk = 3;

// `text` with "\r\n" as "\n", every run of spaces and tabs as one space and every run of three or more
// newlines as two. The three replacements are made one after another in that order; done in two passes they
// give the same text, because the second and third touch disjoint characters.
std::string cleaned(std::string_view text) {
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lines.push_back(text[i]);
    }
    std::string out;
    out.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size();) {
        const char c = lines[i];
        if (c == ' ' || c == '\t') {
            out.push_back(' ');
            while (i < lines.size() && (lines[i] == ' ' || lines[i] == '\t')) ++i;
        } else if (c == '\n') {
            std::size_t run = 0;
            while (i < lines.size() && lines[i] == '\n') ++i, ++run;
            out.append(run >= 3 ? 2 : run, '\n');
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// The number of characters of `text`, or `cap` when it has at least that many (only that many are walked).
std::size_t countUpTo(std::string_view text, std::size_t cap) {
    CharacterIterator characters(text);
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size() && count < cap; ++count)
        offset = characters.next(offset);
    return count;
}

bool endsPiece(std::string_view character) {
    return character == "." || character == "!" || character == "?" || character == "\n";
}

class ChunkList {
  public:
    ChunkList(std::size_t size, std::size_t limit) : size_(size), limit_(limit) {}

    bool full() const { return chunks_.size() >= limit_; }

    // Adds `text`, trimmed, when it keeps at least three characters.
    void emit(std::string_view text) {
        const std::string_view kept = trimmedCharacters(text, CharacterClass::whitespacesAndNewlines);
        if (countUpTo(kept, shortestChunk) >= shortestChunk) chunks_.emplace_back(kept);
    }

    // Cuts a paragraph longer than the chunk size into pieces, each at most `size_` characters, ending after
    // its last sentence end or newline when that lies beyond the piece's middle.
    void cut(std::string_view paragraph) {
        CharacterIterator characters(paragraph);
        std::size_t start = 0;
        while (start < paragraph.size() && !full()) {
            std::size_t end = start;
            std::size_t count = 0;
            std::size_t breakEnd = 0;
            std::size_t breakIndex = 0;
            bool hasBreak = false;
            while (end < paragraph.size() && count < size_) {
                const std::size_t next = characters.next(end);
                if (endsPiece(paragraph.substr(end, next - end))) {
                    hasBreak = true;
                    breakEnd = next;
                    breakIndex = count;
                }
                end = next;
                ++count;
            }
            if (end < paragraph.size() && hasBreak && breakIndex > size_ / 2) end = breakEnd;
            emit(paragraph.substr(start, end - start));
            start = end;
        }
    }

    std::vector<std::string> take() { return std::move(chunks_); }

  private:
    std::size_t size_;
    std::size_t limit_;
    std::vector<std::string> chunks_;
};

}  // namespace

std::vector<std::string> Extractor::chunks(std::string_view text, std::size_t size, std::size_t limit) {
    const std::string clean = cleaned(text);
    const std::string_view all(clean);
    ChunkList list(size, limit);
    std::string buffer;
    std::size_t bufferCount = 0;  // characters of `buffer`, never more than `size`
    for (std::size_t start = 0; start <= all.size() && !list.full();) {
        std::size_t end = all.find("\n\n", start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view paragraph = all.substr(start, end - start);
        start = end + 2;

        // More than `size` characters are never counted: such a paragraph fits nowhere and is cut.
        const std::size_t count = countUpTo(paragraph, size + 1);
        if (bufferCount + count + 2 <= size) {
            if (!buffer.empty()) {
                // A paragraph ending in a lone "\r" makes one character with the first newline.
                bufferCount += buffer.back() == '\r' ? 1 : 2;
                buffer += "\n\n";
            }
            buffer += paragraph;
            bufferCount += count;
        } else {
            list.emit(buffer);
            buffer.clear();
            bufferCount = 0;
            if (count > size) {
                list.cut(paragraph);
            } else {
                buffer = paragraph;
                bufferCount = count;
            }
        }
    }
    if (!list.full()) list.emit(buffer);
    return list.take();
}

}  // namespace nimbret
