/*
 * Drives encodeFields and decodeFields with one table that binds JSON keys to the members of
 * Record. The same table serves both directions, so a record encoded with it has to decode to an
 * equal record. Its order fixes the order of the written keys and which error is reported when
 * several fields are bad. The last test decodes with a smaller table on top of an existing record.
 */
#include "platform/json/Fields.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nimbret::json {
namespace {

struct Record {
    std::string name;
    std::int64_t count = 0;
    std::optional<double> weight;
    bool enabled = true;
    std::set<std::int64_t> tags;

    bool operator==(const Record&) const = default;
};

// A key bound with field must be present unless its member is a std::optional, as weight is. A key
// bound with defaulted may be missing or null, and the member then keeps the value it started
// with, such as true for enabled.
constexpr auto recordFields = std::tuple{
    field("name", &Record::name),     field("count", &Record::count),
    field("weight", &Record::weight), defaulted("enabled", &Record::enabled),
    defaulted("tags", &Record::tags),
};

Record decodeRecord(const std::string& text) {
    return decodeFields<Record>(parse(text), recordFields);
}

TEST(Fields, EncodingWritesTheTableInOrderAndLeavesOutAbsentOptionals) {
    // The set holds {3, 1} sorted, hence [1,3]. The absent weight is left out, while defaulted
    // fields are written even when they equal their default, as the next record shows.
    EXPECT_EQ(dump(encodeFields(Record{"a", 2, std::nullopt, false, {3, 1}}, recordFields)),
              R"({"name":"a","count":2,"enabled":false,"tags":[1,3]})");
    const Record full{"b", -1, 0.5, true, {}};
    EXPECT_EQ(dump(encodeFields(full, recordFields)),
              R"({"name":"b","count":-1,"weight":0.5,"enabled":true,"tags":[]})");
    EXPECT_EQ(decodeFields<Record>(encodeFields(full, recordFields), recordFields), full);
}

TEST(Fields, DecodingTellsRequiredOptionalAndDefaultedApart) {
    struct Case {
        const char* text;
        Record expected;
    };
    // Null counts as missing for optional and defaulted fields, so the first two texts give equal
    // records. In the third, the integer 2 is accepted for a double and the repeated tag
    // collapses: [2,2,1] becomes {1, 2}.
    for (const auto& c : {
             Case{R"({"name":"a","count":1})", Record{"a", 1, std::nullopt, true, {}}},
             Case{R"({"name":"a","count":1,"weight":null,"enabled":null,"tags":null})",
                  Record{"a", 1, std::nullopt, true, {}}},
             Case{R"({"name":"a","count":1,"weight":2,"enabled":false,"tags":[2,2,1]})",
                  Record{"a", 1, 2.0, false, {1, 2}}},
         }) {
        EXPECT_EQ(decodeRecord(c.text), c.expected) << c.text;
    }
}

TEST(Fields, TheFirstFailingFieldInTableOrderIsTheError) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The second text has two faults, a missing name and a count of the wrong type; name comes
    // first in the table, so it is the one reported. The array fails before a field is looked at,
    // so its message has no path.
    for (const auto& c : {
             Case{R"({})", "No value associated with key \"name\". (at name)"},
             Case{R"({"count":"x"})", "No value associated with key \"name\". (at name)"},
             Case{R"({"name":"a","count":"x"})",
                  "Expected to decode an integer but found a string instead. (at count)"},
             Case{R"({"name":"a","count":1,"enabled":3})",
                  "Expected to decode Bool but found a number instead. (at enabled)"},
             Case{R"([])", "Expected to decode a dictionary but found an array instead."},
         }) {
        try {
            decodeRecord(c.text);
            ADD_FAILURE() << "decoded " << c.text;
        } catch (const DecodingError& error) {
            EXPECT_STREQ(error.what(), c.error) << c.text;
        }
    }
}

TEST(Fields, DecodingCanStartFromAGivenRecord) {
    constexpr auto nameOnly = std::tuple{field("name", &Record::name)};
    // Each value after the name differs from Record's own default, so a field that was reset
    // instead of kept would show. The missing count is no error here because nameOnly doesn't list
    // it.
    const Record start{"", 7, 1.5, false, {9}};
    EXPECT_EQ(decodeFields(parse(R"({"name":"z"})"), nameOnly, start), (Record{"z", 7, 1.5, false, {9}}));
}

}  // namespace
}  // namespace nimbret::json
