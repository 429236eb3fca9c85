/*
 * Checks how a context snapshot is built, measured, reduced to salted digests and carried through
 * JSON. The digest and JSON tests mainly copy a snapshot, change the copy and compare it with the
 * original. For fingerprint(), one list of changes must leave the digest alone and a second must
 * move it, which together mark out what counts as the same context. topicFingerprint() is
 * narrower: one key is chosen by precedence and the rest is ignored.
 */
#include "NimbretCore/records/ContextSnapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbret {
namespace {

// Sets all eleven members that the JSON test below spells out, with distinct values, so a member
// lost or swapped on the way shows up.
ContextSnapshot sample() {
    ContextSnapshot s;
    s.appName = "Pages";
    s.bundleID = "org.example.pages";
    s.windowTitle = "Budget plan";
    s.documentPath = "/home/me/Budget Plan.pages";
    s.url = "https://example.org/plan";
    s.selection = "the selected words";
    s.focusedText = "typing here";
    s.visibleText = "everything visible in the window";
    s.recipients = {"Ann <ann@example.org>", "bob@example.org"};
    s.origin = ContextSnapshot::Origin::ocr;
    // Half a second has an exact binary form, so the number prints as 750000000.5 and compares
    // equal after decoding.
    s.capturedAt = Date::sinceReferenceDate(750'000'000.5);
    return s;
}

// Accepts exactly 24 lowercase hexadecimal digits, which stand for 96 bits; capitals fail.
bool isShortHex(const std::string& digest) {
    if (digest.size() != 24) return false;
    for (char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(ContextSnapshot, TextBuildsAPlainTextSnapshotCapturedNow) {
    const Date before = Date::now();
    const ContextSnapshot s = ContextSnapshot::text("body", "Title", "Notes");
    EXPECT_EQ(s.visibleText, "body");
    EXPECT_EQ(s.windowTitle, "Title");
    EXPECT_EQ(s.appName, "Notes");
    EXPECT_EQ(s.bundleID, "");
    EXPECT_FALSE(s.documentPath);
    EXPECT_FALSE(s.url);
    EXPECT_EQ(s.selection, "");
    EXPECT_EQ(s.focusedText, "");
    EXPECT_TRUE(s.recipients.empty());
    EXPECT_EQ(s.origin, ContextSnapshot::Origin::text);
    EXPECT_GE(s.capturedAt, before);
    EXPECT_LE(s.capturedAt, Date::now());
}

TEST(ContextSnapshot, CountsCharactersOfTheFourTexts) {
    ContextSnapshot s;
    s.appName = "Pages";
    s.documentPath = "/home/me/a.txt";
    s.recipients = {"someone"};
    // The name, path and recipients set above add nothing to the count.
    EXPECT_EQ(s.characterCount(), 0);
    s.selection = "e\u0301";  // one character
    s.focusedText = "\r\n";   // one character
    s.visibleText = "abc";
    s.windowTitle = "\U0001F1E9\U0001F1EA";  // one flag
    // The sum is 1 + 1 + 3 + 1 = 6 user-perceived characters. Counting code points would give 9
    // and counting UTF-8 bytes 16.
    EXPECT_EQ(s.characterCount(), 6);
}

TEST(ContextSnapshot, AmbientTextNeedsEightyCharactersOrAFocusedText) {
    ContextSnapshot s;
    // With the 49 characters of the next line this makes 79, one short of the threshold.
    s.windowTitle = std::string(30, 't');
    s.visibleText = std::string(49, 'v');
    EXPECT_FALSE(s.hasAmbientText());
    // Adding one character to any one of the four texts reaches 80, which proves that each of them
    // enters the sum.
    for (std::string ContextSnapshot::*member :
         {&ContextSnapshot::selection, &ContextSnapshot::focusedText, &ContextSnapshot::visibleText,
          &ContextSnapshot::windowTitle}) {
        ContextSnapshot more = s;
        more.*member += "x";
        EXPECT_TRUE(more.hasAmbientText());
    }

    ContextSnapshot focused;
    // Twelve characters suffice here although the total is far below 80. Surrounding white space
    // is not counted: the case with 11 letters still has 16 raw characters and fails.
    focused.focusedText = " \n " + std::string(12, 'f') + "\t\n";
    EXPECT_TRUE(focused.hasAmbientText());
    focused.focusedText = " \n " + std::string(11, 'f') + "\t\n";
    EXPECT_FALSE(focused.hasAmbientText());

    ContextSnapshot selected;
    // The lower threshold belongs to focusedText alone, so 70 selected characters are not enough.
    selected.selection = std::string(70, 's');
    EXPECT_FALSE(selected.hasAmbientText());
}

TEST(ContextSnapshot, TopicJoinsTheFourKeysWithBars) {
    ContextSnapshot s;
    s.bundleID = "B";
    s.windowTitle = "T";
    // An absent path or address leaves its place empty, so the three bars remain and positions
    // keep their meaning.
    EXPECT_EQ(s.topic(), "B|T||");
    EXPECT_EQ(ContextSnapshot().topic(), "|||");
    EXPECT_EQ(sample().topic(),
              "org.example.pages|Budget plan|/home/me/Budget Plan.pages|https://example.org/plan");
}

TEST(ContextSnapshot, FingerprintIgnoresCaseSpaceAndWhatDoesNotIdentifyTheContext) {
    const ContextSnapshot base = sample();
    const std::string print = base.fingerprint("salt");
    EXPECT_TRUE(isShortHex(print)) << print;

    using Change = void (*)(ContextSnapshot&);
    // The path without its space still matches, so white space is removed rather than collapsed,
    // the no-break space in the title included. Quoted history after the focused text and a phone
    // signature after the selection are left out of the digest as well.
    const Change same[] = {
        [](ContextSnapshot& s) { s.bundleID = "ORG.example.PAGES"; },
        [](ContextSnapshot& s) { s.windowTitle = "Budget\u00a0 PLAN\n"; },
        [](ContextSnapshot& s) { s.documentPath = "/home/me/BudgetPlan.pages"; },
        [](ContextSnapshot& s) { s.url = " HTTPS://example.org/plan"; },
        [](ContextSnapshot& s) { s.appName = "Other"; },
        [](ContextSnapshot& s) { s.recipients.clear(); },
        [](ContextSnapshot& s) { s.origin = ContextSnapshot::Origin::calendar; },
        [](ContextSnapshot& s) { s.capturedAt = Date(); },
        [](ContextSnapshot& s) { s.focusedText += "\n> quoted history\nOn Monday Ann wrote:\nold"; },
        [](ContextSnapshot& s) { s.selection += "\nSent from my phone"; },
    };
    for (std::size_t i = 0; i < std::size(same); ++i) {
        ContextSnapshot changed = base;
        same[i](changed);
        EXPECT_EQ(changed.fingerprint("salt"), print) << "change " << i;
    }

    ContextSnapshot longText = base;
    // Both texts begin with the same 400 characters, and what follows them must not reach the
    // digest.
    longText.visibleText = std::string(400, 'v');
    ContextSnapshot longer = longText;
    longer.visibleText += "anything after the first four hundred";
    EXPECT_EQ(longer.fingerprint("salt"), longText.fingerprint("salt"));

    const Change different[] = {
        [](ContextSnapshot& s) { s.selection = "other words"; },
        [](ContextSnapshot& s) { s.visibleText = "different"; },
        [](ContextSnapshot& s) { s.documentPath.reset(); },
        // The separators keep texts apart: moving words from one member to the next changes the digest.
        [](ContextSnapshot& s) {
            // Without separators both versions would run together as "org.example.pagesbudgetplan"
            // once case and space are ignored, and the digests would collide.
            s.bundleID += "Budget";
            s.windowTitle = "plan";
        },
    };
    for (std::size_t i = 0; i < std::size(different); ++i) {
        ContextSnapshot changed = base;
        different[i](changed);
        EXPECT_NE(changed.fingerprint("salt"), print) << "change " << i;
    }
    EXPECT_NE(base.fingerprint("pepper"), print);
}

TEST(ContextSnapshot, TopicFingerprintFollowsThePathThenTheAddressThenTheTitle) {
    ContextSnapshot base = sample();
    const std::string topic = base.topicFingerprint("salt");
    EXPECT_TRUE(isShortHex(topic)) << topic;
    // While a path is present, the address, the title and the three body texts have no influence.
    ContextSnapshot moved = base;
    moved.selection = "x";
    moved.focusedText = "y";
    moved.visibleText = "z";
    moved.windowTitle = "Another title";
    moved.url.reset();
    EXPECT_EQ(moved.topicFingerprint("salt"), topic);

    // Without a path the address becomes the key, so a new title still changes nothing, but the
    // digest differs from the path's.
    ContextSnapshot page = base;
    page.documentPath.reset();
    ContextSnapshot pageMoved = page;
    pageMoved.windowTitle = "Another";
    EXPECT_EQ(pageMoved.topicFingerprint("salt"), page.topicFingerprint("salt"));
    EXPECT_NE(page.topicFingerprint("salt"), topic);

    // With neither path nor address the title is the key, and it is taken exactly: unlike in
    // fingerprint(), case and a trailing space matter.
    ContextSnapshot titled;
    titled.bundleID = "org.example";
    titled.windowTitle = "Plan";
    ContextSnapshot retitled = titled;
    retitled.windowTitle = "plan";
    EXPECT_NE(retitled.topicFingerprint("salt"), titled.topicFingerprint("salt"));
    retitled.windowTitle = "Plan ";
    EXPECT_NE(retitled.topicFingerprint("salt"), titled.topicFingerprint("salt"));
    EXPECT_NE(titled.topicFingerprint("pepper"), titled.topicFingerprint("salt"));

    // An empty path counts as present and wins over the address. The result is therefore the
    // digest of a snapshot with no key at all; only resetting the path lets the address in.
    ContextSnapshot emptyPath;
    emptyPath.bundleID = "org.example";
    emptyPath.documentPath = "";
    emptyPath.url = "https://example.org";
    ContextSnapshot noKey;
    noKey.bundleID = "org.example";
    EXPECT_EQ(emptyPath.topicFingerprint("salt"), noKey.topicFingerprint("salt"));
    ContextSnapshot byURL = emptyPath;
    byURL.documentPath.reset();
    EXPECT_NE(byURL.topicFingerprint("salt"), emptyPath.topicFingerprint("salt"));
}

TEST(ContextSnapshotJson, RoundTripsInMemberOrder) {
    const ContextSnapshot s = sample();
    const std::string text = json::encodeText(s);
    EXPECT_EQ(text, R"({"appName":"Pages","bundleID":"org.example.pages","windowTitle":"Budget plan",)"
                    R"("documentPath":"/home/me/Budget Plan.pages","url":"https://example.org/plan",)"
                    R"("selection":"the selected words","focusedText":"typing here",)"
                    R"("visibleText":"everything visible in the window",)"
                    R"("recipients":["Ann <ann@example.org>","bob@example.org"],"origin":"ocr",)"
                    R"("capturedAt":750000000.5})");
    EXPECT_EQ(json::decodeText<ContextSnapshot>(text), s);

    ContextSnapshot bare = s;
    bare.documentPath.reset();
    bare.url.reset();
    // Absent optional members are left out rather than written as null: 11 keys less 2 make 9.
    EXPECT_EQ(json::encode(bare).size(), 9u);
    // Decoding is more lenient than encoding: null reads as absent for an optional member, and an
    // unknown key is ignored.
    json::Json withNulls = json::encode(bare);
    withNulls["documentPath"] = nullptr;
    withNulls["unknown"] = 3;
    EXPECT_EQ(json::decode<ContextSnapshot>(withNulls), bare);
}

TEST(ContextSnapshotJson, RejectsMissingKeysWrongTypesAndUnknownOrigins) {
    const json::Json good = json::encode(sample());
    // These are the nine required keys; documentPath and url are missing here because they may be
    // absent.
    for (const char* key : {"appName", "bundleID", "windowTitle", "selection", "focusedText", "visibleText",
                            "recipients", "origin", "capturedAt"}) {
        json::Json missing = good;
        missing.erase(key);
        EXPECT_THROW(json::decode<ContextSnapshot>(missing), json::DecodingError) << key;
    }
    // Origins are matched with their case, and an array is refused for the type of its elements.
    // Null is refused for selection, though documentPath accepts it.
    const std::pair<const char*, json::Json> wrong[] = {
        {"origin", "screen"},   {"origin", "OCR"},      {"origin", 1},          {"recipients", "a"},
        {"recipients", {1, 2}}, {"capturedAt", "2024"}, {"selection", nullptr}, {"documentPath", 5},
    };
    for (const auto& [key, value] : wrong) {
        json::Json bad = good;
        bad[key] = value;
        EXPECT_THROW(json::decode<ContextSnapshot>(bad), json::DecodingError) << key << " " << value.dump();
    }
    EXPECT_FALSE(contextOrigin("Text"));
    EXPECT_EQ(contextOrigin("calendar"), ContextSnapshot::Origin::calendar);
}

}  // namespace
}  // namespace nimbret
