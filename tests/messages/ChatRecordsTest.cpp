/*
 * Checks the rules that message, chat and attachment records apply to their own fields, without
 * any message store. Records are filled by hand and asked whether they are searchable, a group, an
 * indexable image or present on disk. The path tests do touch the system: one compares against the
 * user database while HOME is redirected, the other uses a temporary folder. The last test covers
 * equality and hashing.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "messages/Chat.h"
#include "messages/Message.h"
#include "messages/RealHome.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

// The home folder the user database records for this user, if it records one.
std::optional<std::string> passwdHome() {
    // The entry points into storage owned by the C library that a later call may overwrite, so the
    // folder is returned as a copy.
    passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return std::nullopt;
    return std::string(entry->pw_dir);
}

// Points HOME elsewhere, as a sandbox points it into the process's container, for the test's duration.
class ContainerHome {
  public:
    // The old value is copied before setenv runs, because the pointer from getenv may not stay
    // valid once the variable changes.
    ContainerHome() {
        if (const char* home = std::getenv("HOME")) saved_ = home;
        setenv("HOME", "/tmp/nimbret-container/Data", 1);
    }
    // The environment is shared by the whole process, so later tests depend on this. A variable
    // that was not set before is removed again rather than left empty.
    ~ContainerHome() {
        if (saved_) {
            setenv("HOME", saved_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

  private:
    // Stays empty when HOME was not set at the start.
    std::optional<std::string> saved_;
};

// Sets just the fields that the searchable rule might look at, plus a fixed id and guid, so two
// calls with the same arguments give equal messages.
Message message(Message::Kind kind, bool retracted, std::optional<Date> edited = std::nullopt) {
    Message m;
    m.rowID = 1;
    m.guid = "G";
    m.kind = kind;
    m.isRetracted = retracted;
    m.editedAt = edited;
    return m;
}

TEST(ChatRecords, OnlyNormalMessagesThatWereNotRetractedAreSearchable) {
    EXPECT_TRUE(message(Message::Kind::normal, false).isSearchable());
    // An edit does not take a message out of the search; a retraction does.
    EXPECT_TRUE(message(Message::Kind::normal, false, Date::sinceReferenceDate(5)).isSearchable());
    EXPECT_FALSE(message(Message::Kind::normal, true).isSearchable());
    EXPECT_FALSE(message(Message::Kind::reaction, false).isSearchable());
    EXPECT_FALSE(message(Message::Kind::reaction, true).isSearchable());
    EXPECT_FALSE(message(Message::Kind::groupEvent, false).isSearchable());
}

TEST(ChatRecords, GroupChats) {
    const Handle a{1, "+15550001", "iMessage"};
    const Handle b{2, "b@example.com", "iMessage"};
    // With the value 43 a single participant is enough. With 45 the chat needs more than one: two
    // make a group, while one or none does not.
    EXPECT_TRUE((Chat{1, "g", "x", {}, {}, 43, {a}}).isGroup());
    EXPECT_TRUE((Chat{1, "g", "x", {}, {}, 45, {a, b}}).isGroup());
    EXPECT_FALSE((Chat{1, "g", "x", {}, {}, 45, {}}).isGroup());
    EXPECT_FALSE((Chat{1, "g", "x", {}, {}, 45, {a}}).isGroup());
}

TEST(ChatRecords, IndexableImages) {
    // Either a known MIME type or a known type identifier is enough, so "video/quicktime" with
    // "public.jpeg" passes. Matching is case-sensitive: "IMAGE/PNG" fails, even with "public.PNG".
    // Being a sticker or hidden rules an image out whatever its type.
    struct Case {
        std::optional<std::string> mime;
        std::optional<std::string> uti;
        bool sticker;
        bool hidden;
        bool indexable;
    } cases[] = {
        {"image/png", std::nullopt, false, false, true},
        {"image/png", std::nullopt, true, false, false},
        {"image/png", "public.png", false, true, false},
        {std::nullopt, "public.png", false, false, true},
        {std::nullopt, "org.webmproject.webp", false, false, true},
        {std::nullopt, "com.compuserve.gif", false, false, true},
        {"IMAGE/PNG", std::nullopt, false, false, false},
        {"IMAGE/PNG", "public.PNG", false, false, false},
        {"video/quicktime", "public.jpeg", false, false, true},
        {"video/quicktime", "com.apple.quicktime-movie", false, false, false},
        {std::nullopt, std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        Attachment attachment{7, "A", "/x", c.mime, c.uti, {}, 0, c.sticker, c.hidden};
        EXPECT_EQ(attachment.isIndexableImage(), c.indexable)
            << c.mime.value_or("-") << " " << c.uti.value_or("-") << " " << c.sticker << c.hidden;
    }
}

TEST(ChatRecords, AttachmentPathsResolveUnderTheRealHome) {
    auto home = passwdHome();
    if (!home) GTEST_SKIP() << "the user database has no home folder for this user";
    // From here until the end of the test HOME points elsewhere, so the check below passes only if
    // RealHome takes its answer from somewhere other than that variable.
    ContainerHome container;
    EXPECT_EQ(RealHome::path(), *home);

    Attachment attachment;
    attachment.path = "~/Library/Messages/Attachments/ab/IMG 1.heic";
    EXPECT_EQ(attachment.fileURL()->path(), *home + "/Library/Messages/Attachments/ab/IMG 1.heic");
    attachment.path = "~/Library/Messages/Attachments/ab/";
    // The trailing slash has to survive the expansion of the tilde.
    EXPECT_EQ(attachment.fileURL()->absoluteString().back(), '/');
    attachment.path = "~//etc/passwd";
    // Only the tilde is replaced. The rest is appended as it stands, so a second slash does not
    // turn it into an absolute path outside the home folder.
    EXPECT_EQ(attachment.fileURL()->path(), *home + "//etc/passwd");
}

TEST(ChatRecords, AttachmentURLsAndPresenceOnDisk) {
    const testsupport::TemporaryFolder temporary;
    const auto& folder = temporary.path();
    const auto file = folder / "photo 1.jpg";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is checked.
    std::ofstream(file) << "jpeg";

    Attachment attachment;
    attachment.path = file.string();
    EXPECT_EQ(attachment.fileURL(), URL::fileURL(file.string()));
    EXPECT_TRUE(attachment.isOnDisk());
    attachment.path = folder.string() + "/";
    // A trailing slash marks the path as a folder, which gives the same URL as asking for a
    // directory explicitly. A folder also counts as present on disk.
    EXPECT_EQ(attachment.fileURL(), URL::fileURL(folder.string(), true));
    EXPECT_TRUE(attachment.isOnDisk());
    attachment.path = (folder / "gone.jpg").string();
    EXPECT_FALSE(attachment.isOnDisk());
    // Without a usable path there is no URL, and the disk check answers false instead of failing.
    for (std::optional<std::string> none : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        attachment.path = none;
        EXPECT_FALSE(attachment.fileURL());
        EXPECT_FALSE(attachment.isOnDisk());
    }
}

TEST(ChatRecords, EqualityAndHashingCoverNestedLists) {
    Message a = message(Message::Kind::normal, false);
    Message b = a;
    EXPECT_EQ(a, b);
    b.attachments.push_back(Attachment{3, "A3", "/p", {}, {}, {}, 10, false, false});
    EXPECT_NE(a, b);
    // The set needs both the hash and equality. Two entries remain because the messages differ in
    // their attachment list alone.
    std::unordered_set<Message> messages{a, b};
    EXPECT_EQ(messages.size(), 2u);

    Chat chat{1, "g", "x", {}, {}, 45, {Handle{1, "a", {}}}};
    Chat other = chat;
    // Adds an exact copy of the existing participant: lists are compared entry by entry, so a
    // duplicate makes the chats differ.
    other.participants.push_back(Handle{1, "a", {}});
    EXPECT_NE(chat, other);
    // Equal chats must hash alike for unordered containers to find them.
    EXPECT_EQ(std::hash<Chat>{}(chat), std::hash<Chat>{}(Chat(chat)));
}

}  // namespace
}  // namespace nimbret
