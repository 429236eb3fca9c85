#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"

namespace nimbret {

// Reads the notes of the user's system Notes store ("NoteStore.sqlite") without changing it. The store's
// schema is not ours: the reader probes the columns it finds and builds its query from them. Note bodies are
// gzip members holding a protocol-buffer message; the reader parses the gzip header and walks the message
// itself, and hands only the raw DEFLATE stream to the decompressor. Stateless; safe for concurrent use.
class NotesReader {
  public:
    NotesReader() = delete;

    // One note of the store.
    struct Note {
        std::string identifier;  // the store's ZIDENTIFIER
        std::string title;       // "Untitled" when the store gives none
        std::string text;        // the plain text of the body (noteText)
        Date created;            // the reference date when the store gives none
        Date modified;

        bool operator==(const Note&) const = default;
    };

    // The largest body that a note inflates to; a larger one is unreadable.
    static constexpr std::size_t inflatedLimit = std::size_t{64} << 20;

    // <real home>/Library/Group Containers/group.com.apple.notes/NoteStore.sqlite, the real home being the
    // user database's home folder of the process's user (the process's home when it records none).
    static URL databaseURL();

    // Whether the file at databaseURL passes the readability test and can be opened for reading. Never fails.
    static bool isReadable();
    // The same test for the store at `store`.
    static bool isReadable(const URL& store);

    // Every readable note of the store at `store`, in the order the store returns them, read on one
    // read-only connection inside one read. Throws db::DatabaseError when the store cannot be opened, has no
    // table ZICCLOUDSYNCINGOBJECT, or the query fails; a note that cannot be read is skipped.
    static std::vector<Note> read(const URL& store);

    // The plain text of one stored note body (gzip'd or bare message; field path 2, 3, 2; U+FFFC removed), or
    // nothing when it cannot be read.
    static std::optional<std::string> noteText(std::span<const std::uint8_t> body);

    // The content of a gzip member (its header parsed here, its trailer not checked), or nothing when the
    // bytes are no acceptable member, do not inflate, or inflate past inflatedLimit.
    static std::optional<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> bytes);

    // The bytes of the first length-delimited field numbered `field` at the top level of `message`, or
    // nothing when there is none or the bytes before it are malformed.
    static std::optional<std::vector<std::uint8_t>> findField(std::uint64_t field,
                                                              std::span<const std::uint8_t> message);
};

}  // namespace nimbret

template <>
struct std::hash<nimbret::NotesReader::Note> {
    std::size_t operator()(const nimbret::NotesReader::Note& note) const noexcept;
};
