/*
 * Pins how items, units and locators behave as values and how they are written as text: derived
 * folders and URLs, equality and hashing, signatures, JSON and storage keys. The tests start from
 * fileItem, or from messageItem which reshapes it, and change just the field under test. Encoded
 * JSON is compared literally, so key order and left-out keys are part of what is checked. Decoding
 * is checked both by round trips and by the path or description that a failure reports.
 */
#include "NimbretCore/records/Item.h"

#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>

#include "NimbretCore/records/Unit.h"
#include "NimbretCore/store/ItemSignature.h"

namespace nimbret {
namespace {

Item fileItem(std::string path) {
    Item item;
    item.source = ItemSource::file;
    item.path = std::move(path);
    item.kind = ItemKind::pdf;
    item.title = "c.pdf";
    item.size = 512;
    item.created = Date::fromUnixSeconds(1.0);
    // The fraction matters to the signature test, which expects 7.9 to appear as 7.
    item.modified = Date::fromUnixSeconds(7.9);
    return item;
}

Item messageItem(std::optional<std::string> attachment) {
    // The path stays "messages:42" whatever the attachment is, so a file URL for this item can
    // come only from the attachment path.
    Item item = fileItem("messages:42");
    item.source = ItemSource::messages;
    item.kind = ItemKind::message;
    item.message = MessageReference{42, "G-1", 7, std::nullopt, std::move(attachment)};
    return item;
}

TEST(Item, Folder) {
    // A trailing slash is dropped before the last component is removed, so "/a/b/" gives "/a" and
    // not "/a/b". The root is its own folder, and a bare name has none. A message is grouped by
    // its chat ID, 7, and not by the 42 in its path.
    struct Case {
        Item item;
        const char* folder;
    } cases[] = {
        {fileItem("/a/b/c.pdf"), "/a/b"},
        {fileItem("/a/b/"), "/a"},
        {fileItem("/a"), "/"},
        {fileItem("/"), "/"},
        {fileItem("/x.pdf"), "/"},
        {fileItem("bare.pdf"), ""},
        {messageItem(std::nullopt), "messages:7"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.item.folder(), c.folder) << c.item.path;

    Item note = fileItem("notes:abc");
    note.source = ItemSource::notes;
    note.kind = ItemKind::note;
    EXPECT_EQ(note.folder(), "");
}

TEST(Item, FileURL) {
    EXPECT_EQ(fileItem("/a/b c.pdf").fileURL()->absoluteString(), "file:///a/b%20c.pdf");
    // The trailing slash survives here, unlike in folder().
    EXPECT_EQ(fileItem("/a/dir/").fileURL()->absoluteString(), "file:///a/dir/");
    EXPECT_EQ(messageItem("/att/p.jpg").fileURL()->absoluteString(), "file:///att/p.jpg");
    EXPECT_FALSE(messageItem(std::nullopt).fileURL());
    Item note = fileItem("notes:abc");
    // The kind is still pdf at this point, so the missing URL shows that kind alone does not make
    // an item a file.
    note.source = ItemSource::notes;
    EXPECT_FALSE(note.fileURL());
}

TEST(Item, LastTouchedIsTheLaterOfModifiedAndLastUsed) {
    Item item = fileItem("/a");
    EXPECT_EQ(item.lastTouched(), item.modified);
    // An earlier use must not pull the result back: ten seconds before modified still yields
    // modified.
    item.lastUsed = item.modified - 10;
    EXPECT_EQ(item.lastTouched(), item.modified);
    item.lastUsed = item.modified + 10;
    EXPECT_EQ(item.lastTouched(), *item.lastUsed);
}

TEST(Item, EqualityAndHashCoverEveryField) {
    Item a = fileItem("/a");
    Item b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Item>{}(a), std::hash<Item>{}(b));
    // The copies now differ in one optional field only. The set below keeps both, because an
    // unordered set merges elements only when they compare equal, whatever their hashes are.
    b.lastUsed = a.modified;
    EXPECT_NE(a, b);
    std::unordered_set<Item> set{a, b};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ItemSignature, ContentAndMessageForms) {
    // The parts are the size, the modification time in whole seconds and the metadataOnly flag, so
    // 512 bytes at 7.9 seconds with the flag off gives "512-7-0".
    EXPECT_EQ(contentSignature(fileItem("/a")), "512-7-0");
    Item before1970 = fileItem("/a");
    // A time before 1970 is cut towards zero: -1.5 becomes -1, where rounding down would give -2.
    // The double dash in the expected text is the separator followed by the minus sign.
    before1970.modified = Date::fromUnixSeconds(-1.5);
    before1970.metadataOnly = true;
    EXPECT_EQ(contentSignature(before1970), "512--1-1");
    EXPECT_EQ(messageSignature("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ItemJson, RoundTripsAndLeavesOutAbsentOptionals) {
    Item plain = fileItem("/a/c.pdf");
    plain.id = 3;
    // Dates are written relative to the start of 2001, which is Unix second 978307200: created at
    // 1.0 becomes 1 - 978307200 = -978307199.0. The unset lastUsed and message have no key at all,
    // rather than a null.
    EXPECT_EQ(json::encodeText(plain),
              R"({"id":3,"source":"file","path":"/a/c.pdf","kind":"pdf","title":"c.pdf","size":512,)"
              R"("created":-978307199.0,"modified":-978307192.1,"metadataOnly":false})");

    Item full = messageItem("/att/p.jpg");
    full.lastUsed = Date::sinceReferenceDate(100);
    full.message->conversationURL = URL::parse("imessage://ana%40example.com");
    auto text = json::encodeText(full);
    // Only the nested message object is searched for, so this check does not depend on the fields
    // around it.
    EXPECT_NE(
        text.find(
            R"("message":{"rowID":42,"guid":"G-1","chatID":7,"conversationURL":"imessage://ana%40example.com","attachmentPath":"/att/p.jpg"})"),
        std::string::npos);
    for (const Item& item : {plain, full}) EXPECT_EQ(json::decodeText<Item>(json::encodeText(item)), item);
}

TEST(ItemJson, BadInputFailsWithTheDecodersDescription) {
    // The number of recognised locator keys must be one, so two known keys and a single unknown
    // key give the same description. The part in parentheses is the path to the failing value,
    // down to "_0" inside a case.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"({"id":1,"itemID":2,"kind":2,"locator":{"whole":{}},"text":""})",
         "Cannot initialize UnitKind from invalid value 2 (at kind)"},
        {R"({"id":1,"itemID":2,"kind":0,"locator":{"chunk":{"_0":1},"page":{"_0":2}},"text":""})",
         "Invalid number of keys found, expected one. (at locator)"},
        {R"({"id":1,"itemID":2,"kind":0,"locator":{"other":{}},"text":""})",
         "Invalid number of keys found, expected one. (at locator)"},
        {R"({"id":1,"itemID":2,"kind":0,"locator":{"page":{}},"text":""})",
         R"(No value associated with key "_0". (at locator.page._0))"},
        {R"({"id":1,"kind":0,"locator":{"whole":{}},"text":""})",
         R"(No value associated with key "itemID". (at itemID))"},
    };
    for (const auto& c : cases) {
        try {
            json::decodeText<Unit>(c.text);
            ADD_FAILURE() << c.text;
        } catch (const json::DecodingError& error) {
            EXPECT_STREQ(error.what(), c.expected) << c.text;
        }
    }
    EXPECT_THROW(json::decodeText<Item>(R"({"id":1,"source":"cloud"})"), json::DecodingError);
}

TEST(UnitJson, LocatorFormsAndUnknownKeysIgnored) {
    Unit unit{5, 2, UnitKind::image, Locator::chunk(3), "hi"};
    // A unit's kind is written as a number, unlike an item's kind, which is text. The chunk index
    // sits under "_0" within its case key.
    EXPECT_EQ(json::encodeText(unit),
              R"({"id":5,"itemID":2,"kind":1,"locator":{"chunk":{"_0":3}},"text":"hi"})");
    EXPECT_EQ(json::encodeText(Locator::whole()), R"({"whole":{}})");
    // Only known case keys are counted, so the additional key does not break the rule that exactly
    // one is present.
    EXPECT_EQ(json::decodeText<Locator>(R"({"page":{"_0":4},"extra":1})"), Locator::page(4));
    EXPECT_EQ(json::decodeText<Unit>(json::encodeText(unit)), unit);
}

// A locator is an object of exactly one case key; a failure below the key names it in the path.
TEST(UnitJson, LocatorDecodingFailsOnAnythingButOneWellFormedCase) {
    for (Locator locator : {Locator::whole(), Locator::chunk(-2), Locator::page(9)}) {
        EXPECT_EQ(json::decodeText<Locator>(json::encodeText(locator)), locator) << json::encodeText(locator);
    }
    // A wrong number of cases is reported at the top level, with an empty path. Once one case is
    // chosen, the path goes deeper: "whole" holding a number fails at "whole", and a page given as
    // the text "4" fails at "page._0".
    struct Case {
        const char* text;
        const char* path;
    } cases[] = {
        {R"({})", ""},
        {R"({"extra":{}})", ""},
        {R"({"whole":{},"page":{"_0":1}})", ""},
        {R"({"chunk":{"_0":1},"page":{"_0":1}})", ""},
        {R"({"whole":1})", "whole"},
        {R"({"chunk":{}})", "chunk._0"},
        {R"({"page":{"_0":"4"}})", "page._0"},
    };
    // The path of the decoding error, or nothing when the text decodes.
    auto failurePath = [](const char* text) -> std::optional<std::string> {
        try {
            json::decodeText<Locator>(text);
        } catch (const json::DecodingError& error) {
            return error.path();
        }
        return std::nullopt;
    };
    // A text that decodes gives an empty optional, which differs even from the empty path, so an
    // unexpected success cannot pass for a top-level failure.
    for (const Case& c : cases) EXPECT_EQ(failurePath(c.text), c.path) << c.text;
}

TEST(Locator, StorageKeys) {
    // A key is "c" or "p" followed by one complete signed integer. A missing number, trailing
    // characters, a doubled sign or a value beyond 64 bits makes the result the whole locator
    // instead of an error. The last case is the largest 64-bit value and still parses.
    struct Case {
        const char* text;
        Locator expected;
    } cases[] = {
        {"c7", Locator::chunk(7)},
        {"p0", Locator::page(0)},
        {"c-1", Locator::chunk(-1)},
        {"p+5", Locator::page(5)},
        {"", Locator::whole()},
        {"c", Locator::whole()},
        {"p", Locator::whole()},
        {"x5", Locator::whole()},
        {"p5x", Locator::whole()},
        {"pc5", Locator::whole()},
        {"c+-1", Locator::whole()},
        {"c--1", Locator::whole()},
        {"c99999999999999999999", Locator::whole()},
        {"c9223372036854775807", Locator::chunk(9223372036854775807LL)},
    };
    for (const auto& c : cases) EXPECT_EQ(Locator::fromStorageKey(c.text), c.expected) << c.text;

    // The whole locator is stored as an empty key, which reads back as whole.
    for (Locator l : {Locator::whole(), Locator::chunk(12), Locator::chunk(-1), Locator::page(3)}) {
        EXPECT_EQ(Locator::fromStorageKey(l.storageKey()), l);
    }
    EXPECT_EQ(Locator::chunk(12).storageKey(), "c12");
    EXPECT_EQ(Locator::whole().storageKey(), "");
    EXPECT_EQ(Locator::page(2).pageNumber(), 2);
    EXPECT_FALSE(Locator::chunk(2).pageNumber());
}

TEST(ItemKind, RawValuesAndLabels) {
    // Raw values are matched with their case: "pdf" is found and "PDF" is not, although "PDF" is
    // the label shown for the same kind.
    EXPECT_EQ(itemKind("pdf"), ItemKind::pdf);
    EXPECT_FALSE(itemKind("PDF"));
    EXPECT_EQ(itemSource("notes"), ItemSource::notes);
    EXPECT_FALSE(unitKind(2));
    EXPECT_EQ(label(ItemKind::pdf), "PDF");
    EXPECT_EQ(allItemKinds.size(), 5u);
    // This fixes message as the last of the kinds, so reordering the list is noticed.
    EXPECT_EQ(rawValue(allItemKinds.back()), "message");
}

}  // namespace
}  // namespace nimbret
