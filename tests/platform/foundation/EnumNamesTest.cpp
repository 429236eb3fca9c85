/*
 * Checks that one constexpr table serves both directions, value to name and name to value, and
 * that decodeName builds JSON decoding on the same table. Colour's numbers, order and one unlisted
 * value are chosen so that a lookup by position or by number would give wrong answers.
 */
#include "platform/foundation/EnumNames.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/Json.h"

namespace nimbret {
namespace {

// Values out of declaration order and not from 0, with one value the table leaves out.
enum class Colour { unnamed = 0, red = 3, green = 1, blue = 7 };

constexpr EnumNames<Colour, 3> colourNames{{
    {Colour::red, "red"},
    {Colour::green, "green"},
    {Colour::blue, "blueish"},
}};

// Evaluated by the compiler, so both lookups have to stay usable in constant expressions.
static_assert(colourNames.nameOf(Colour::blue) == "blueish");
static_assert(colourNames.valueNamed("green") == Colour::green);

TEST(EnumNames, NamesAndValuesAreReadFromTheOneTableInItsOrder) {
    struct Case {
        Colour value;
        std::string_view name;
    };
    for (const Case& c :
         {Case{Colour::red, "red"}, Case{Colour::green, "green"}, Case{Colour::blue, "blueish"}}) {
        EXPECT_EQ(colourNames.nameOf(c.value), c.name);
        EXPECT_EQ(colourNames.valueNamed(c.name), c.value) << c.name;
    }
    // A value without an entry gives an empty name instead of failing.
    EXPECT_EQ(colourNames.nameOf(Colour::unnamed), "");
    EXPECT_EQ(colourNames.values(), (std::array{Colour::red, Colour::green, Colour::blue}));
}

TEST(EnumNames, OnlyTheExactNameIsAValue) {
    // "blue" is the enumerator's identifier, but the table calls it "blueish", so only the latter
    // is found.
    for (std::string_view text : {"", "Red", "RED", " red", "red ", "re", "reds", "blue", "red\n"}) {
        EXPECT_EQ(colourNames.valueNamed(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(EnumNames, DecodingReadsTheNameAndRefusesAnyOtherTextNamingTheType) {
    EXPECT_EQ(json::decodeName(json::Json("blueish"), colourNames, "Colour"), Colour::blue);
    try {
        json::decodeName(json::Json("Red"), colourNames, "Colour");
        ADD_FAILURE() << "decoded an unknown name";
    } catch (const json::DecodingError& error) {
        EXPECT_EQ(error.reason(), "Cannot initialize Colour from invalid value Red");
    }
    // 3 is the number behind Colour::red, yet a JSON number is refused: only the name decodes.
    EXPECT_THROW(json::decodeName(json::Json(3), colourNames, "Colour"), json::DecodingError);
}

}  // namespace
}  // namespace nimbret
