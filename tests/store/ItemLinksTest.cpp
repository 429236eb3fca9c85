/*
 * Checks the links that openURL and messageURL build for file, note and message items by comparing
 * their rendered text. Items are assembled in memory; the fixture's temporary folder serves only
 * the attachment test, which needs real files. A message link falls back from GUID to conversation
 * to the Messages application, and openURL puts a readable attachment ahead of that chain.
 */
#include "NimbretCore/store/ItemLinks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

std::string text(const std::optional<URL>& url) {
    return url ? url->absoluteString() : "<none>";
}

Item item(ItemSource source, std::string path) {
    Item i;
    i.source = source;
    i.path = std::move(path);
    // Any source other than notes becomes a document, which is why messageItem sets its kind again
    // afterwards.
    i.kind = source == ItemSource::notes ? ItemKind::note : ItemKind::document;
    return i;
}

Item messageItem(std::string guid, std::optional<std::string> conversation,
                 std::optional<std::string> attachment = std::nullopt) {
    Item i = item(ItemSource::messages, "messages:42");
    i.kind = ItemKind::message;
    std::optional<URL> conversationURL;
    if (conversation) conversationURL = URL::parse(*conversation);
    i.message = MessageReference{42, std::move(guid), 7, conversationURL, std::move(attachment)};
    return i;
}

class ItemLinks : public ::testing::Test {
  protected:
    std::string file(const std::string& name) {
        auto path = folder_ / name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before a test uses the path.
        std::ofstream(path) << "photo";
        return path.string();
    }
    testsupport::TemporaryFolder folder_;
};

TEST_F(ItemLinks, FilesAndNotes) {
    EXPECT_EQ(text(openURL(item(ItemSource::file, "/a/My Doc.pdf"))), "file:///a/My%20Doc.pdf");
    EXPECT_EQ(text(openURL(item(ItemSource::notes, "notes:ABC"))), "notes://showNote?identifier=ABC");
    EXPECT_EQ(text(openURL(item(ItemSource::notes, "notes:7A0C1E2F-1B3D-4E5F-8A9B-0C1D2E3F4A5B"))),
              "notes://showNote?identifier=7A0C1E2F-1B3D-4E5F-8A9B-0C1D2E3F4A5B");
    // Without the "notes:" prefix the identifier comes out empty, yet a URL is still returned.
    EXPECT_EQ(text(openURL(item(ItemSource::notes, "note"))), "notes://showNote?identifier=");
    // An identifier cannot add query items, a fragment or characters a URL may not hold.
    EXPECT_EQ(text(openURL(item(ItemSource::notes, "notes:A&x=1#top "))),
              "notes://showNote?identifier=A%26x%3D1%23top%20");
    EXPECT_EQ(text(messageURL(item(ItemSource::file, "/a"))), "<none>");
    EXPECT_EQ(text(messageURL(item(ItemSource::notes, "notes:ABC"))), "<none>");
}

TEST_F(ItemLinks, MessageLinksFallBackInOrder) {
    const char* chatLink = "imessage://+15550001";
    EXPECT_EQ(text(messageURL(messageItem("G-1", chatLink))), "sms://open?message-guid=G-1");
    // A GUID made only of spaces counts as absent, so the conversation link is next in line.
    EXPECT_EQ(text(messageURL(messageItem("  ", chatLink))), chatLink);
    EXPECT_EQ(text(messageURL(messageItem("  ", std::nullopt))), "file:///System/Applications/Messages.app");
    Item bare = messageItem("G-1", chatLink);
    bare.message.reset();
    EXPECT_EQ(text(messageURL(bare)), "file:///System/Applications/Messages.app");
    EXPECT_EQ(text(openURL(bare)), "file:///System/Applications/Messages.app");
}

TEST_F(ItemLinks, MessagePhotosOpenTheirAttachmentOnlyWhenItCanBeRead) {
    const std::string photo = file("IMG 1.jpg");
    EXPECT_EQ(openURL(messageItem("G-1", std::nullopt, photo)), URL::fileURL(photo));

    const std::string message = "sms://open?message-guid=G-1";
    EXPECT_EQ(text(openURL(messageItem("G-1", std::nullopt))), message);
    EXPECT_EQ(text(openURL(messageItem("G-1", std::nullopt, (folder_ / "gone.jpg").string()))), message);
    // A folder exists and can be read, but it is not accepted as an attachment.
    EXPECT_EQ(text(openURL(messageItem("G-1", std::nullopt, folder_.path().string()))), message);

    const std::string locked = file("locked.jpg");
    // Mode 0 leaves the file in place but unreadable, so an existence check alone would not pass
    // here.
    chmod(locked.c_str(), 0);
    if (access(locked.c_str(), R_OK) != 0) {  // root reads it anyway
        EXPECT_EQ(text(openURL(messageItem("G-1", std::nullopt, locked))), message);
    }
}

}  // namespace
}  // namespace nimbret
