/*
 * Checks how MessagesReader turns rows of a chat database into searchable items, and how it
 * renders the thread text that is embedded for them. The fixture keeps a chat database and an
 * Attachments folder in a temporary folder; a test adds handles, chats and messages, puts files on
 * disk, attaches them, and then asks a new reader for entries. Items from those entries go on to
 * the extraction and batch tests, where the reader looks their messages up again. The window,
 * labels and cuts of a thread text are tested without a database, on messages built by at(). Rows
 * and files must be in place before the reader is asked.
 */
#include "NimbretCore/indexing/MessagesReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "NimbretCore/indexing/Extractor.h"
#include "messages/ChatStore.h"
#include "platform/crypto/Sha256.h"
#include "platform/database/DatabaseError.h"
#include "platform/files/Paths.h"
#include "support/ImageFiles.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using testsupport::AttachmentRow;
using testsupport::ChatStore;
using testsupport::MessageRow;
using Entry = MessagesReader::Entry;

// Message dates, in seconds since 2001: 1678307200 Unix seconds.
constexpr std::int64_t baseDate = 700'000'000;

// The stored value of a date `seconds` after baseDate, in nanoseconds as the Messages application writes it.
constexpr std::int64_t stored(std::int64_t seconds) {
    // The sum is 64-bit before it is multiplied, which leaves room: stored(60) is
    // 700'000'060'000'000'000, well under the limit of about 9.2e18. Negative offsets work too, so
    // stored(-100) lies 100 seconds before baseDate.
    return (baseDate + seconds) * 1'000'000'000;
}

// The row names its type by MIME type alone and leaves the other columns at their defaults. Tests
// that need a UTI, a sticker or a hidden attachment write the row out instead.
AttachmentRow jpeg(std::string guid, std::string filename) {
    return {.guid = std::move(guid), .filename = std::move(filename), .mimeType = "image/jpeg"};
}

// An attachment as the chat module reads it.
Attachment attached(std::string guid, std::optional<std::string> path, std::string mimeType = "image/jpeg") {
    // Built without the database, so a test can hand the reader any path at all. A path of nullopt
    // stands for an attachment that names no file, which differs from the empty string tested
    // further down.
    Attachment attachment;
    attachment.guid = std::move(guid);
    attachment.path = std::move(path);
    attachment.mimeType = std::move(mimeType);
    return attachment;
}

// A chat database at <root>/Library/Messages/chat.db with its Attachments folder beside it.
class MessagesReaderTest : public ::testing::Test {
  protected:
    // Each initializer uses the one before it, so the order matters. The comma expression creates
    // the folders first and only then yields the path for the store, because a database file
    // cannot be created in a folder that does not exist. The root is resolved at the start so that
    // expected paths compare equal to resolved ones even where the temporary folder itself lies
    // behind a link.
    MessagesReaderTest()
        : root_(*files::resolvedPath(folder_.path())),
          messages_(root_ / "Library" / "Messages"),
          store_((fs::create_directories(messages_ / "Attachments"), messages_ / "chat.db")) {}

    fs::path attachments() const { return messages_ / "Attachments"; }
    // A new reader for each call means that no test depends on what an earlier reader may have
    // kept, and that rows added or changed between two calls are seen by the second.
    MessagesReader reader() const { return MessagesReader(store_.url()); }

    // A file of `size` bytes at `path` (sparse beyond its first byte), its folders made first.
    static std::string file(const fs::path& path, std::uintmax_t size = 4) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // resize that follows therefore works on a file that already holds its byte, and sets the
        // final length whether that is 4 bytes or tens of mebibytes.
        std::ofstream(path) << 'x';
        fs::resize_file(path, size);
        return path.string();
    }
    // Returns the absolute path as a string, ready to be stored as an attachment's filename. The
    // argument must not begin with a slash, since joining an absolute path would replace the
    // Attachments folder instead of extending it.
    std::string photo(const std::string& relative, std::uintmax_t size = 4) const {
        return file(attachments() / relative, size);
    }

    // Attaches `attachment` to the message, which then has attachments as the store marks them.
    void attach(std::int64_t messageID, const AttachmentRow& attachment) {
        store_.addAttachment(messageID, attachment);
        // The flag is set in a separate statement, after the attachment row is in place, and again
        // for every further attachment, which changes nothing. Tests that call addAttachment
        // directly would have to set it themselves.
        store_.connection().execute("UPDATE message SET cache_has_attachments = 1 WHERE ROWID = " +
                                    std::to_string(messageID));
    }

    // The optional is dereferenced without a check, so the row must exist. Tests about missing
    // rows change the item's rowID instead of calling this with an unknown number.
    Message message(std::int64_t rowID) const { return *reader().database().message(rowID); }
    std::optional<Chat> chat(std::int64_t rowID) const {
        // Searches the whole list, which is fine for the few chats of a test, and returns a copy,
        // so the result outlives the reader and the list it came from.
        for (Chat& chat : reader().database().chats())
            if (chat.rowID == rowID) return chat;
        return std::nullopt;
    }
    // Goes the way of a real caller: read the message, find its chat, pass both on. A chat that is
    // not found becomes a null pointer, which the reader accepts and answers with a general title.
    // The pointer refers to a local that lives until the call has returned.
    std::vector<Entry> entries(std::int64_t rowID, const SourceSettings& settings = {}) const {
        const Message found = message(rowID);
        const auto conversation = chat(found.chatID);
        return reader().entries(found, conversation ? &*conversation : nullptr, settings);
    }
    // Paths are enough to tell entries apart: "messages:<row>" is the message itself and
    // "messages:<row>:photo:<guid>" one of its images. Comparing the list checks number, order and
    // identity at once.
    std::vector<std::string> pathsOf(const std::vector<Entry>& entries) const {
        std::vector<std::string> paths;
        for (const Entry& entry : entries) paths.push_back(entry.item.path);
        return paths;
    }

    // Members are initialized in the order declared here, and the constructor relies on it: root_
    // needs folder_, messages_ needs root_, and store_ needs messages_. Destruction runs the other
    // way, so the store goes before the folder that holds its file.
    testsupport::TemporaryFolder folder_;
    fs::path root_;  // the temporary folder with its links resolved
    fs::path messages_;
    ChatStore store_;
};

TEST_F(MessagesReaderTest, AMessageGivesItsMessageItemFirstThenOnePhotoItemPerImage) {
    const auto alice = store_.addHandle("alice@example.com");
    const auto chat = store_.addChat("chat-1", "alice@example.com");
    store_.joinHandle(chat, alice);
    const auto id = store_.addMessage(
        {.guid = "g-1", .text = "hello ☕", .handleID = alice, .date = stored(0), .chats = {chat}});
    const std::string first = photo("ab/cd/IMG_1.jpg", 1234);
    const std::string second = photo("ef/IMG_2.heic", 99);
    // The PDF sits between the two images to show that it leaves no gap and no entry. The second
    // image carries only a UTI and no MIME type, so either of the two is enough to recognize an
    // image.
    attach(id, jpeg("att-1", first));
    attach(id, {.guid = "att-doc", .filename = photo("ab/notes.pdf"), .mimeType = "application/pdf"});
    attach(id, {.guid = "att-2", .filename = second, .uti = "public.heic"});

    const auto found = entries(id);
    ASSERT_EQ(pathsOf(found), (std::vector<std::string>{"messages:" + std::to_string(id),
                                                        "messages:" + std::to_string(id) + ":photo:att-1",
                                                        "messages:" + std::to_string(id) + ":photo:att-2"}));
    const Item& text = found[0].item;
    // The reader leaves the id at 0; itemOf below sets one where a test needs to tell items apart.
    EXPECT_EQ(text.id, 0);
    EXPECT_EQ(text.source, ItemSource::messages);
    EXPECT_EQ(text.kind, ItemKind::message);
    EXPECT_EQ(text.title, "alice@example.com");
    // "hello" and the space take 6 bytes and the cup sign takes 3 in UTF-8, which makes 9, while a
    // count of characters would give 7.
    EXPECT_EQ(text.size, 9);  // UTF-8 bytes, not characters
    EXPECT_EQ(text.created, Date::sinceReferenceDate(baseDate));
    EXPECT_EQ(text.modified, Date::sinceReferenceDate(baseDate));
    EXPECT_FALSE(text.lastUsed);
    EXPECT_FALSE(text.metadataOnly);
    ASSERT_TRUE(text.message);
    EXPECT_EQ(text.message->rowID, id);
    EXPECT_EQ(text.message->guid, "g-1");
    EXPECT_EQ(text.message->chatID, chat);
    EXPECT_EQ(text.message->conversationURL, URL::parse("imessage://alice@example.com"));
    EXPECT_FALSE(text.message->attachmentPath);

    const Item& image = found[1].item;
    EXPECT_EQ(image.kind, ItemKind::image);
    EXPECT_EQ(image.title, "Photo \u00B7 alice@example.com");
    EXPECT_EQ(image.size, 1234);
    // A photo takes its dates from the message and not from its file, which was written only when
    // the test ran. Its size, on the other hand, is the file's.
    EXPECT_EQ(image.created, text.created);
    EXPECT_EQ(image.modified, text.modified);
    EXPECT_EQ(image.message->attachmentPath, first);
    EXPECT_EQ(image.message->conversationURL, text.message->conversationURL);
    EXPECT_EQ(found[2].item.message->attachmentPath, second);
    EXPECT_EQ(found[2].item.size, 99);
}

TEST_F(MessagesReaderTest, SignaturesAreTheDigestsOfTheJoinedFields) {
    const auto alice = store_.addHandle("alice@example.com");  // row 1, unused by the message
    // The digests below are fixed values whose text contains the sender's row number. Handles are
    // numbered from 1, so alice is 1, "a" is 2 and "b" is 3, the "3" in "g-1|3|false|...". If the
    // numbering began elsewhere, the digests would fail without a hint, so the test stops here
    // first.
    ASSERT_EQ(alice, 1);
    store_.addHandle("a");
    const auto handle = store_.addHandle("b");
    const auto chat = store_.addChat("chat-1", "x", "iMessage", 45, "Alice");
    const auto id = store_.addMessage(
        {.guid = "g-1", .text = "hello", .handleID = handle, .date = stored(0), .chats = {chat}});
    const auto edited = store_.addMessage({.guid = "g-2",
                                           .text = "hello again",
                                           .handleID = handle,
                                           .date = stored(0),
                                           .dateEdited = 700'000'060'500'000'000,  // nanoseconds
                                           .chats = {chat}});
    const std::string path = photo("p/IMG.jpg", 5);
    attach(id, jpeg("a1", path));
    // The photo's modification time, 1600000000.5 Unix seconds.
    const timespec times[2] = {{1'600'000'000, 500'000'000}, {1'600'000'000, 500'000'000}};
    // The time is set after the file is written, since writing would move it again, and before
    // entries reads it. The half second checks that fractions reach the signature: it ends in
    // "1600000000.5". The 5 before that is the file's size in bytes.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    const auto found = entries(id);
    ASSERT_EQ(found.size(), 2u);
    // "g-1|3|false|Alice|1678307200.0|hello"
    EXPECT_EQ(found[0].signature, "b6aed165def26cdc76053577de778edf792f642174329fb771d7d0d468448c35");
    // The photo's text holds the temporary folder's path, so its digest is taken here of the text as written.
    EXPECT_EQ(found[1].signature,
              hexDigest(Sha256::of("g-1|3|false|Alice|1678307200.0|hello|a1|" + path + "|5|1600000000.5")));

    // An edit moves `modified` and so the signature: "g-2|3|false|Alice|1678307260.5|hello again".
    const auto after = entries(edited);
    ASSERT_EQ(after.size(), 1u);
    // The stored edit time is 60.5 seconds after baseDate, and 1678307200 + 60.5 gives
    // 1678307260.5. The half second survives the conversion from nanoseconds.
    EXPECT_EQ(after[0].item.modified, Date::fromUnixSeconds(1678307260.5));
    EXPECT_EQ(after[0].signature, "c490375e135c5d9ba8ad0bbebf80853e1da6eaf833c0d6727943ebf4461ef985");
}

// The modified date is the later of the two dates. Here the edit lies 100 seconds before the
// message, so the message's own date stands, and an odd edit time cannot make an item older than
// its message.
TEST_F(MessagesReaderTest, AnEditBeforeTheMessageDateLeavesModifiedAtTheDate) {
    const auto chat = store_.addChat("chat-1", "x");
    const auto id = store_.addMessage(
        {.guid = "g", .text = "t", .date = stored(0), .dateEdited = stored(-100), .chats = {chat}});
    EXPECT_EQ(entries(id).at(0).item.modified, Date::sinceReferenceDate(baseDate));
}

TEST_F(MessagesReaderTest, MessagesThatAreNotSearchableOrHaveNothingToIndexGiveNoEntries) {
    const auto chat = store_.addChat("chat-1", "x");
    const auto reaction = store_.addMessage(
        {.guid = "r", .text = "Loved “hi”", .associatedMessageType = 2000, .chats = {chat}});
    const auto groupEvent =
        store_.addMessage({.guid = "e", .text = "named the chat", .itemType = 2, .chats = {chat}});
    // The retraction date is in plain seconds here, unlike the values from stored(). A later test
    // writes just 5 and gets the same result, so these tests depend on the column being set, not
    // on its unit.
    const auto retracted =
        store_.addMessage({.guid = "x", .text = "oops", .dateRetracted = baseDate + 5, .chats = {chat}});
    const auto fileOnly = store_.addMessage({.guid = "f", .chats = {chat}});
    attach(fileOnly, {.guid = "doc", .filename = photo("doc.pdf"), .mimeType = "application/pdf"});
    // A message without text still gives its photo, but no message entry, so the photo stands
    // first in the list. Tests that pick entries by position have to allow for this.
    const auto photoOnly = store_.addMessage({.guid = "p", .chats = {chat}});
    attach(photoOnly, jpeg("img", photo("img.jpg")));

    for (auto id : {reaction, groupEvent, retracted, fileOnly}) EXPECT_TRUE(entries(id).empty()) << id;
    EXPECT_EQ(pathsOf(entries(photoOnly)),
              (std::vector<std::string>{"messages:" + std::to_string(photoOnly) + ":photo:img"}));
}

TEST_F(MessagesReaderTest, SettingsExcludeKindsAndTheDatabaseFolder) {
    const auto chat = store_.addChat("chat-1", "x");
    const auto id = store_.addMessage({.guid = "g", .text = "with a photo", .chats = {chat}});
    attach(id, jpeg("img", photo("a/img.jpg")));
    const std::string text = "messages:" + std::to_string(id);
    const std::string image = text + ":photo:img";

    // One set of settings and the paths that should remain, in order. Every row is applied to the
    // same message, which has one text and one photo.
    struct Case {
        SourceSettings settings;
        std::vector<std::string> paths;
    };
    const std::string folder = messages_.string();
    const std::vector<Case> cases = {
        {{}, {text, image}},
        {{.excludedKinds = {ItemKind::message}}, {image}},
        {{.excludedKinds = {ItemKind::image}}, {text}},
        {{.excludes = {folder}}, {}},
        {{.excludes = {folder + "/"}}, {}},
        {{.excludes = {folder.substr(0, folder.size() - 4)}}, {text, image}},  // ".../Mess" is another folder
        {{.excludes = {(attachments() / "a").string()}}, {text}},              // the photo's folder only
    };
    // The index is printed on failure, as the settings have no readable form of their own.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(pathsOf(entries(id, cases[i].settings)), cases[i].paths) << i;
}

TEST_F(MessagesReaderTest, ConversationTitlesAndLinks) {
    const auto a = store_.addHandle("A");
    const auto b = store_.addHandle("B");
    const auto named = store_.addChat("named", "+15551234", "SMS", 45, "Book club");
    store_.joinHandle(named, a);
    const auto pair = store_.addChat("pair", "chat123", "iMessage", 43);
    store_.joinHandle(pair, a);
    store_.joinHandle(pair, b);
    const auto empty = store_.addChat("empty", "chat456", "iMessage", 43);
    const auto inNamed = store_.addMessage({.guid = "1", .text = "t", .chats = {named}});
    const auto inPair = store_.addMessage({.guid = "2", .text = "t", .chats = {pair}});
    const auto inEmpty = store_.addMessage({.guid = "3", .text = "t", .chats = {empty}});

    EXPECT_EQ(entries(inNamed).at(0).item.title, "Book club");
    EXPECT_EQ(entries(inNamed).at(0).item.message->conversationURL, URL::parse("sms://A"));
    EXPECT_EQ(entries(inPair).at(0).item.title, "A, B");
    EXPECT_FALSE(entries(inPair).at(0).item.message->conversationURL);  // a group chat has no link
    EXPECT_EQ(entries(inEmpty).at(0).item.title, "Messages");

    // A message whose chat the caller does not know.
    const auto unknown = reader().entries(message(inNamed), nullptr, {});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].item.title, "Messages");
    EXPECT_FALSE(unknown[0].item.message->conversationURL);
    EXPECT_EQ(unknown[0].item.message->chatID, named);
}

TEST_F(MessagesReaderTest, AttachmentsResolveOnlyToRegularFilesInsideTheAttachmentsFolder) {
    const fs::path outside = root_ / "elsewhere";
    // The file outside really exists. The cases that lead to it are therefore refused because of
    // where it lies, and not because nothing is found there.
    file(outside / "secret.jpg");
    const std::string inside = photo("ab/cd/IMG_1.jpg");
    fs::create_directory_symlink(outside, attachments() / "linked-folder");
    fs::create_symlink(outside / "secret.jpg", attachments() / "linked-out.jpg");
    fs::create_symlink(inside, attachments() / "linked-in.jpg");
    fs::create_directories(attachments() / "folder.jpg");

    // A path as the database might hold it and the path the reader should answer, or nullopt where
    // it should refuse. Lexical cleaning alone cannot decide all of them:
    // "linked-folder/secret.jpg" looks as if it were inside until its links are followed. For
    // "/../../../elsewhere/secret.jpg" the three steps lead from Attachments through Messages and
    // Library up to the root, and from there to the file outside.
    struct Case {
        std::string stored;
        std::optional<std::string> resolved;
    };
    const std::string folder = attachments().string();
    const std::vector<Case> cases = {
        {inside, inside},
        {folder + "/ab/./cd/../cd/IMG_1.jpg", inside},              // resolved lexically, answered so
        {(outside / "secret.jpg").string(), std::nullopt},          // outside
        {folder + "/../../../elsewhere/secret.jpg", std::nullopt},  // leaves by ".."
        {folder + "/linked-folder/secret.jpg", std::nullopt},       // leaves by a linked folder
        {folder + "/linked-out.jpg", std::nullopt},                 // a link to a file outside
        {folder + "/linked-in.jpg", std::nullopt},                  // a link is no regular file
        {folder + "/folder.jpg", std::nullopt},                     // a folder
        {folder + "/ab/missing.jpg", std::nullopt},                 // nothing there
        {folder, std::nullopt},                                     // the folder itself
        {folder + "-other/IMG_1.jpg", std::nullopt},                // a sibling that shares the prefix
        {"relative/IMG_1.jpg", std::nullopt},
        {inside + std::string(1, '\0') + "/../IMG_1.jpg", std::nullopt},  // the system would stop at the NUL
        {"", std::nullopt},
    };
    // One reader serves all the cases, so a refusal must not affect the path that is asked for
    // next.
    const MessagesReader messages = reader();
    for (const Case& c : cases) {
        const auto url = messages.imageFileURL(attached("a", c.stored));
        EXPECT_EQ(url ? std::optional(url->path()) : std::nullopt, c.resolved) << c.stored;
    }
    EXPECT_FALSE(messages.imageFileURL(attached("none", std::nullopt)));
}

TEST_F(MessagesReaderTest, ADatabaseReachedThroughALinkedFolderStillFindsItsAttachments) {
    // As when ~/Library is a link to another disk: the database and its attachments lie behind the link.
    fs::create_directory_symlink(root_ / "Library", root_ / "LinkedLibrary");
    const fs::path linked = root_ / "LinkedLibrary" / "Messages";
    const MessagesReader throughLink(URL::fileURL((linked / "chat.db").string()));
    // The file is created by its real path and then asked for through the link, so both names lead
    // to the same file.
    photo("IMG.jpg");
    const std::string stored = (linked / "Attachments" / "IMG.jpg").string();

    const auto url = throughLink.imageFileURL(attached("a", stored));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), stored);  // the path as written, not the one behind the link
    // The same file named by its real path lies outside the folder as the reader knows it.
    EXPECT_FALSE(throughLink.imageFileURL(attached("a", (attachments() / "IMG.jpg").string())));
}

TEST_F(MessagesReaderTest, PhotosUpToFortyMebibytesThatAreOnTheDeviceQualify) {
    const auto chat = store_.addChat("chat-1", "x");
    const auto id = store_.addMessage({.guid = "g", .chats = {chat}});
    // The limit is inclusive: a file of exactly photoSizeLimit bytes is kept and one byte more is
    // refused. The sticker and the hidden image are small, existing files, so only their flags can
    // keep them out.
    attach(id, jpeg("limit", photo("limit.jpg", MessagesReader::photoSizeLimit)));
    attach(id, jpeg("over", photo("over.jpg", MessagesReader::photoSizeLimit + 1)));
    attach(id, {.guid = "sticker", .filename = photo("s.png"), .mimeType = "image/png", .isSticker = 1});
    attach(id, {.guid = "hidden", .filename = photo("h.png"), .mimeType = "image/png", .hideAttachment = 1});
    attach(id, jpeg("cloud", photo("cloud.jpg")));
    attach(id, jpeg("fetched", photo("fetched.jpg")));

    // Linux keeps no cloud placeholders; the reader is handed the values a cloud service's files would have.
    const MessagesReader cloudy(store_.url(), [](const std::string& path) {
        // The real values are read first and only the two cloud fields are replaced, so size and
        // file type stay true to the disk. Being a cloud item does not rule a photo out;
        // "fetched.jpg" qualifies because its content has been downloaded, and "cloud.jpg" does
        // not.
        files::ResourceValues values = files::resourceValues(path);
        if (path.ends_with("cloud.jpg") || path.ends_with("fetched.jpg")) {
            values.isUbiquitousItem = true;
            values.ubiquitousItemDownloadingStatus = path.ends_with("cloud.jpg")
                                                         ? files::DownloadingStatus::notDownloaded
                                                         : files::DownloadingStatus::downloaded;
        }
        return values;
    });
    const std::string base = "messages:" + std::to_string(id) + ":photo:";
    // The message is read through the ordinary reader, as only the file check differs. No chat is
    // passed, because the paths do not depend on it.
    EXPECT_EQ(pathsOf(cloudy.entries(message(id), nullptr, {})),
              (std::vector<std::string>{base + "limit", base + "fetched"}));
}

TEST_F(MessagesReaderTest, HasImageAttachmentComparesTheResolvedPathExactly) {
    const std::string path = photo("x/IMG.jpg");
    Message holder;
    // The PDF attachment comes first with the very same path, so the search has to look past an
    // attachment of the wrong type and go on to the image behind it.
    holder.attachments = {attached("doc", path, "application/pdf"), attached("img", path)};
    Message document;
    document.attachments = {attached("doc", path, "application/pdf")};
    const MessagesReader messages = reader();
    EXPECT_TRUE(messages.hasImageAttachment(holder, path));
    // Only the stored path is resolved, not the one asked about. This spelling names the same
    // file, yet it fails because callers are expected to pass the path the reader gave them.
    EXPECT_FALSE(messages.hasImageAttachment(holder, attachments().string() + "/x/../x/IMG.jpg"));
    EXPECT_FALSE(messages.hasImageAttachment(holder, path + "/"));
    EXPECT_FALSE(messages.hasImageAttachment(document, path));
}

TEST_F(MessagesReaderTest, ReadabilityFollowsTheAccessCheck) {
    EXPECT_TRUE(reader().isReadable());
    // A reader can be constructed for a database that is not there; the absence shows only when it
    // is asked. Both a missing file and a missing folder give false and not an exception.
    EXPECT_FALSE(MessagesReader(URL::fileURL((root_ / "none.db").string())).isReadable());
    EXPECT_FALSE(MessagesReader(URL::fileURL((root_ / "missing" / "chat.db").string())).isReadable());
}

// Thread texts, rendered from messages made here.

Message at(std::int64_t rowID, double seconds, std::optional<std::string> text, bool fromMe = true,
           std::int64_t handle = 0) {
    // The offset is a double so that a test can go half a second past a limit. By default the
    // message is one's own, and handle 0 is not in the table below, so a message from someone else
    // needs a handle of its own to be named.
    Message message;
    message.rowID = rowID;
    message.guid = "m" + std::to_string(rowID);
    message.handleID = handle;
    message.isFromMe = fromMe;
    message.date = Date::sinceReferenceDate(baseDate + seconds);
    message.text = std::move(text);
    return message;
}

// Only row 7 is known. Other senders, such as 42 and 99 below, have no entry and appear as
// "Sender".
const MessagesReader::Handles handles = {{7, {.rowID = 7, .address = "+15550007", .service = "SMS"}}};

// Half an hour is 1800 seconds on either side, both ends included: -1800 and 1800 stay, -1801 and
// 1800.5 go. Reactions and retracted messages inside the window are left out. A message without
// text gets a placeholder, "[photo]" if it has an image and "[attachment]" otherwise; a sticker
// does not count as an image, and the placeholder needs no file on disk.
TEST(MessagesThreadTextTest, KeepsTheSearchableMessagesWithinHalfAnHourOfTheFocalOne) {
    Message reaction = at(4, -60, "Liked it", false, 7);
    reaction.kind = Message::Kind::reaction;
    Message retracted = at(5, -50, "gone");
    retracted.isRetracted = true;
    Message photoOnly = at(6, -40, std::nullopt, false, 7);
    photoOnly.attachments = {attached("i", std::nullopt, "image/png")};
    Message fileOnly = at(7, -30, std::nullopt, false, 99);
    Attachment sticker = attached("s", std::nullopt, "image/png");
    sticker.isSticker = true;
    fileOnly.attachments = {attached("d", std::nullopt, "application/pdf"), sticker};
    const Message focal = at(10, 0, "the focal one");
    const std::vector<Message> thread = {
        at(1, -1801, "too early"),
        at(2, -1800, "just in time", false, 7),
        at(3, -100, "who?", false, 42),
        reaction,
        retracted,
        photoOnly,
        fileOnly,
        focal,
        at(11, 1800, "last in"),
        at(12, 1800.5, "too late"),
    };
    EXPECT_EQ(MessagesReader::threadText(focal, thread, handles),
              "+15550007: just in time\n"
              "Sender: who?\n"
              "+15550007: [photo]\n"
              "Sender: [attachment]\n"
              "Me: the focal one\n"
              "Me: last in");

    // A thread read without the focal message (it failed, or was cut) gets it as its last line.
    EXPECT_EQ(MessagesReader::threadText(focal, {at(2, -5, "before"), at(3, 5, "after")}, handles),
              "Me: before\nMe: after\nMe: the focal one");
    EXPECT_EQ(MessagesReader::threadText(focal, {}, handles), "Me: the focal one");
}

// Context bodies are cut to 280 characters and the focal body to 1200, before the total is
// checked. The total counts names and line breaks too: 7 × 284 + 104 + 7 is 2099, and each dropped
// line saves 285. The texts that are kept and refused here place the limit at 1529 or more and
// below 1774.
TEST(MessagesThreadTextTest, CutsBodiesByCharactersAndDropsEarlierContextFirst) {
    const std::string long400(400, 'x');
    // Five earlier and two later lines of 284 characters around a focal line of 104: 2099 characters, of
    // which the two earliest lines go (1814, then 1529).
    std::vector<Message> thread;
    for (int i = 1; i <= 5; ++i) thread.push_back(at(i, i, long400));
    const Message focal = at(6, 6, std::string(100, 'f'));
    thread.push_back(focal);
    thread.push_back(at(7, 7, long400));
    thread.push_back(at(8, 8, long400));
    const std::string line = "Me: " + std::string(280, 'x');
    const std::string focalLine = "Me: " + std::string(100, 'f');
    EXPECT_EQ(MessagesReader::threadText(focal, thread, handles),
              line + "\n" + line + "\n" + line + "\n" + focalLine + "\n" + line + "\n" + line);

    // A focal message of 3000 characters leads with 1204 of them; of the two later lines only the first
    // stays.
    const Message big = at(1, 0, std::string(3000, 'b'));
    // With all three lines the text would be 1204 + 285 + 285, or 1774 characters. There is no
    // earlier context to give up, so a later line goes, which leaves 1489.
    EXPECT_EQ(MessagesReader::threadText(big, {big, at(2, 1, long400), at(3, 2, long400)}, handles),
              "Me: " + std::string(1200, 'b') + "\n" + line);

    // One line alone is never dropped, and characters are user-perceived ones: "e" + U+0301 and a family
    // emoji are one character each.
    const std::string accented = "e\u0301";
    // Three emoji held together by two joiners: five code points and 18 bytes, but one character.
    // Cutting by bytes or code points could split it and leave a broken picture.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    std::string body;
    // 700 pairs are 1400 characters. The focal limit of 1200 keeps exactly 600 pairs, although
    // these take 12,600 bytes.
    for (int i = 0; i < 700; ++i) body += accented + family;
    const Message rich = at(1, 0, body);
    std::string expected = "Me: ";
    for (int i = 0; i < 600; ++i) expected += accented + family;
    EXPECT_EQ(MessagesReader::threadText(rich, {rich}, handles), expected);
    // The limit counts the body only, not the name before it, so a limit of 3 gives three
    // characters after "+15550007: ".
    EXPECT_EQ(MessagesReader::threadLine(at(2, 0, body, false, 7), 3, handles),
              "+15550007: " + accented + family + accented);
}

// Thread texts and extractions read from a chat database.

class MessagesExtractionTest : public MessagesReaderTest {
  protected:
    // Takes the first entry, which is the message item when the message has text, and gives it an
    // id as if it had been saved. at() throws if there are no entries, so an item has to be taken
    // while its message still qualifies.
    Item itemOf(std::int64_t rowID, std::int64_t itemID) const {
        Entry entry = entries(rowID).at(0);
        entry.item.id = itemID;
        return entry.item;
    }
};

TEST_F(MessagesExtractionTest, AMessageItemEmbedsTheThreadAroundItsMessage) {
    const auto bob = store_.addHandle("bob@example.com");
    const auto chat = store_.addChat("chat-1", "bob@example.com");
    store_.joinHandle(chat, bob);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 10; ++i) {
        ids.push_back(store_.addMessage({.guid = "g" + std::to_string(i),
                                         .text = "message " + std::to_string(i),
                                         .handleID = bob,
                                         .isFromMe = i % 2,
                                         .date = stored(i * 60),
                                         .chats = {chat}}));
    }
    const Item item = itemOf(ids[6], 41);
    const auto extraction =
        reader().extraction(item, {{bob, {.rowID = bob, .address = "Bob", .service = "iMessage"}}});
    ASSERT_TRUE(extraction);
    EXPECT_TRUE(extraction->images.empty());
    ASSERT_EQ(extraction->texts.size(), 1u);
    EXPECT_EQ(extraction->texts[0].locator, Locator::whole());
    // Five earlier messages, the focal one and two later ones.
    EXPECT_EQ(extraction->texts[0].text,
              "Me: message 1\nBob: message 2\nMe: message 3\nBob: message 4\nMe: message 5\n"
              "Bob: message 6\nMe: message 7\nBob: message 8");

    const auto batch = reader().threadTexts({item, itemOf(ids[0], 42)}, {});
    EXPECT_EQ(batch.at(41),
              "Me: message 1\nSender: message 2\nMe: message 3\nSender: message 4\nMe: message 5\n"
              "Sender: message 6\nMe: message 7\nSender: message 8");
    // The first message of the chat has nothing before it. The places for earlier messages are not
    // given to later ones, so the text is the focal line and two more.
    EXPECT_EQ(batch.at(42), "Sender: message 0\nMe: message 1\nSender: message 2");
}

TEST_F(MessagesExtractionTest, APhotoItemEmbedsItsImageThenTheThreadTextWhenTheThreadHasText) {
    const auto chat = store_.addChat("chat-1", "x");
    const auto withText = store_.addMessage(
        {.guid = "t", .text = "look at this", .isFromMe = 1, .date = stored(0), .chats = {chat}});
    // The message without text gets a chat of its own. Both have the same date, so in a shared
    // chat "look at this" would fall into its thread and give it a text.
    const auto alone = store_.addChat("chat-2", "y");
    const auto withoutText =
        store_.addMessage({.guid = "p", .isFromMe = 1, .date = stored(0), .chats = {alone}});
    const fs::path file = attachments() / "IMG.jpg";
    testsupport::writeJpeg(file, testsupport::makeRaster(32, 24));
    attach(withText, jpeg("img", file.string()));
    attach(withoutText, jpeg("img-2", file.string()));

    // What the extractor itself takes from the picture read as a file.
    Item asFile = entries(withText).at(1).item;
    asFile.source = ItemSource::file;
    asFile.path = file.string();
    const std::optional<Extraction> picture = Extractor::extract(asFile);

    const MessagesReader messages = reader();
    const auto photo = messages.extraction(entries(withText).at(1).item, {});
    const auto photoAlone = messages.extraction(entries(withoutText).at(0).item, {});
    ASSERT_EQ(photo.has_value(), picture.has_value());  // nothing when the extractor reads no picture
    ASSERT_EQ(photoAlone.has_value(), picture.has_value());
    if (!picture) return;
    std::vector<Extraction::Text> texts = picture->texts;
    EXPECT_EQ(photoAlone->texts, texts);  // "Me: [photo]" alone is no text of the thread
    texts.push_back({Locator::chunk(0), "Me: look at this"});
    EXPECT_EQ(photo->texts, texts);
    EXPECT_EQ(photo->images.size(), picture->images.size());
}

TEST_F(MessagesExtractionTest, ItemsThatNoLongerMatchTheirMessageGiveNothing) {
    const auto chat = store_.addChat("chat-1", "x");
    const auto kept = store_.addMessage({.guid = "kept", .text = "still here", .chats = {chat}});
    const auto reused = store_.addMessage({.guid = "old", .text = "was here", .chats = {chat}});
    const auto retracted = store_.addMessage({.guid = "r", .text = "taken back", .chats = {chat}});
    const auto photoMessage = store_.addMessage({.guid = "p", .text = "a photo", .chats = {chat}});
    attach(photoMessage, jpeg("img", photo("img.jpg")));

    Item reusedItem = itemOf(reused, 2);
    reusedItem.message->guid = "another";  // the row now holds another message
    // Taken before the retraction is written: afterwards the message gives no entries, and itemOf
    // would throw. The update then makes the item out of date, as happens when a message is taken
    // back after it was indexed.
    const Item retractedItem = itemOf(retracted, 3);
    store_.connection().execute("UPDATE message SET date_retracted = 5 WHERE ROWID = " +
                                std::to_string(retracted));
    Item goneItem = itemOf(kept, 4);
    goneItem.message->rowID = 999;
    Item photoItem = entries(photoMessage).at(1).item;
    photoItem.id = 5;
    // The file exists and lies in the Attachments folder, but belongs to no attachment of this
    // message. The item must be refused for that reason alone.
    photoItem.message->attachmentPath = photo("other.jpg");  // no longer an image of its message
    Item bare = itemOf(kept, 6);
    bare.message.reset();
    const Item keptItem = itemOf(kept, 1);

    const MessagesReader messages = reader();
    for (const Item& item : {reusedItem, retractedItem, goneItem, photoItem, bare})
        EXPECT_FALSE(messages.extraction(item, {})) << item.id;
    EXPECT_TRUE(messages.extraction(keptItem, {}));

    // A batch holds only the message items that still match; photos have no batch text.
    Item photoOfKept = photoItem;
    // Row and guid now match a message that exists, so the item passes the check that stops the
    // others. It is left out of the batch only because it is a photo.
    photoOfKept.message->rowID = kept;
    photoOfKept.message->guid = "kept";
    const auto texts =
        messages.threadTexts({keptItem, reusedItem, retractedItem, goneItem, photoOfKept, bare}, {});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts.contains(1));
}

TEST_F(MessagesExtractionTest, DatabaseFailuresAreNothingForOneItemAndAnErrorForABatch) {
    const auto chat = store_.addChat("chat-1", "x");
    // The item has to be made while the database can still be read. The store is then closed
    // before its file is removed and replaced, so its connection does not hold on to the old one.
    const Item item = itemOf(store_.addMessage({.guid = "g", .text = "t", .chats = {chat}}), 1);
    store_.close();
    fs::remove(store_.path());
    std::ofstream(store_.path()) << "no longer a database, only some text that is long enough to look at";

    const MessagesReader messages = reader();
    // A single item that cannot be read is the same to the caller as one that no longer matches. A
    // batch throws instead, so that a failed read is not taken for a batch in which no item
    // matched.
    EXPECT_FALSE(messages.extraction(item, {}));
    EXPECT_THROW(messages.threadTexts({item}, {}), db::DatabaseError);
    EXPECT_TRUE(messages.threadTexts({}, {}).empty());  // an empty batch opens nothing
}

}  // namespace
}  // namespace nimbret
