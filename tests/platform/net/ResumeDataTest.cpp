/*
 * Checks the text form of a resume record: that encoding and decoding give back an equal record,
 * which of its two validators is preferred, and which texts decoding refuses. The tests start from
 * one complete record and remove or change a field or two of it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/net/ResumeData.h"

namespace nimbret::net {
namespace {

ResumeData sample() {
    return ResumeData{*URL::parse("https://example.org/models/a/model.bin"), 1234, "\"v1\"",
                      "Wed, 21 Oct 2026 07:28:00 GMT", "/tmp/x/.download-abcdef"};
}

TEST(ResumeDataTest, RoundTripsThroughItsText) {
    const auto record = sample();
    EXPECT_EQ(ResumeData::decode(record.encoded()), record);
    auto onlyDate = record;
    onlyDate.etag.reset();
    EXPECT_EQ(ResumeData::decode(onlyDate.encoded()), onlyDate);
    // Equality alone would not show an absent tag written as null; its key must be missing from
    // the text.
    EXPECT_EQ(onlyDate.encoded().find("etag"), std::string::npos);
}

TEST(ResumeDataTest, PrefersAStrongEntityTagAsTheValidator) {
    auto record = sample();
    EXPECT_EQ(record.validator(), "\"v1\"");
    record.etag = "W/\"weak\"";
    EXPECT_EQ(record.validator(), "Wed, 21 Oct 2026 07:28:00 GMT");
    record.lastModified.reset();
    EXPECT_FALSE(record.validator());
}

TEST(ResumeDataTest, RefusesDataItCouldNotUseSafely) {
    // Changes the parsed JSON of a valid record, so the text stays well-formed and the changed
    // field alone can cause the refusal.
    const auto with = [](auto change) -> std::string {
        auto json = nlohmann::json::parse(sample().encoded());
        change(json);
        return json.dump();
    };
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        with([](auto& j) { j.erase("url"); }),
        with([](auto& j) { j["url"] = "has space"; }),
        with([](auto& j) { j["received"] = -1; }),
        with([](auto& j) { j["received"] = "12"; }),
        with([](auto& j) {
            j.erase("etag");
            j.erase("lastModified");
        }),
        with([](auto& j) {
            // A weak tag is no validator, so without the date nothing is left to validate with.
            j["etag"] = "W/\"x\"";
            j.erase("lastModified");
        }),
        with([](auto& j) { j["etag"] = "\"a\"\r\nX-Injected: 1"; }),
        with([](auto& j) { j["partialFile"] = "relative/file"; }),
        with([](auto& j) { j["partialFile"] = "/tmp/folder/"; }),
        with([](auto& j) { j["partialFile"] = "/tmp/.."; }),
    };
    for (const auto& text : cases) EXPECT_THROW(ResumeData::decode(text), std::invalid_argument) << text;
}

}  // namespace
}  // namespace nimbret::net
