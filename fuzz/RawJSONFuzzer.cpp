// The fast tokenizer's JSON reader: malformed text fails with SyntaxError alone, at an offset inside the
// document, and what reads, written back as JSON, reads as the same value.

#include <string>

#include "embedder/tokenizer/RawJSON.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "support/NestedJson.h"
#include "support/TokenizerFixture.h"

namespace nimbret::fuzz {

namespace {

// JSON text of `value`, strings escaped only where the reader needs it.
void write(const RawJSON& value, std::string& out) {
    // Bytes other than the quote and the backslash go out raw, control characters included, so the
    // round trip depends on the reader accepting them. The three bytes a"b are written as "a\"b"
    // with the outer quotes.
    const auto text = [&out](const std::string& bytes) {
        out += '"';
        for (const char c : bytes) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    };
    if (value.isNull()) {
        out += "null";
    } else if (const bool* flag = value.boolean()) {
        // The pointer tells the kind and the pointee the value, so a stored false still enters
        // this branch.
        out += *flag ? "true" : "false";
    } else if (const std::int64_t* number = value.number()) {
        out += std::to_string(*number);
    } else if (const std::string* string = value.string()) {
        text(*string);
    } else if (const RawJSON::Array* array = value.array()) {
        out += '[';
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (i > 0) out += ',';
            write((*array)[i], out);
        }
        out += ']';
    } else if (const RawJSON::Object* object = value.object()) {
        out += '{';
        for (std::size_t i = 0; i < object->size(); ++i) {
            // The comma goes before every member but the first, which leaves an empty object as
            // {}.
            if (i > 0) out += ',';
            text((*object)[i].first);
            out += ':';
            write((*object)[i].second, out);
        }
        out += '}';
    }
}

// Each step asks whether either side has a kind and then demands it of both, so values of
// different kinds end at the first kind found: 3 against "3" fails at the number step.
bool same(const RawJSON& a, const RawJSON& b) {
    if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
    if (a.boolean() || b.boolean()) return a.boolean() && b.boolean() && *a.boolean() == *b.boolean();
    if (a.number() || b.number()) return a.number() && b.number() && *a.number() == *b.number();
    if (a.string() || b.string()) return a.string() && b.string() && *a.string() == *b.string();
    if (a.array() || b.array()) {
        if (!a.array() || !b.array() || a.array()->size() != b.array()->size()) return false;
        for (std::size_t i = 0; i < a.array()->size(); ++i) {
            if (!same((*a.array())[i], (*b.array())[i])) return false;
        }
        return true;
    }
    if (!a.object() || !b.object() || a.object()->size() != b.object()->size()) return false;
    for (std::size_t i = 0; i < a.object()->size(); ++i) {
        // Members are compared by position, so the order of keys counts and repeated keys are each
        // checked.
        const auto& [leftKey, left] = (*a.object())[i];
        const auto& [rightKey, right] = (*b.object())[i];
        if (leftKey != rightKey || !same(left, right)) return false;
    }
    return true;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("tokenizer.json", testsupport::syntheticTokenizer(60).dump());
    seeds.add("escapes.json",
              R"({"a": "\u00e9\ud83d\ude00\n\t\"\\\/", "b": [1, -2, +3, 1.5, 1e3, null, true, false]})");
    seeds.add("nested.json", "[[[[{\"k\": [{}, [], \"\"]}]]]]");
    // In a raw literal the backslash is kept, so the reader gets the six-character escape for
    // U+0000 and not a zero byte.
    seeds.add("duplicates.json", R"({"x": 1, "x": 2, "": {"y": "raw \u0000 bytes"}})");
    seeds.add("nested-too-deep.json", testsupport::nestedArrays(100000));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RawJSON value;
    try {
        // Only SyntaxError is caught; another exception would leave the function and stop the
        // fuzzer.
        value = RawJSON::parse(bytes);
    } catch (const RawJSON::SyntaxError& error) {
        // The sign is tested first because a negative offset would turn into a huge number in the
        // cast. An offset equal to size is allowed: it points just past the last byte.
        NIMBRET_PROMISE(error.offset() >= 0 && static_cast<std::size_t>(error.offset()) <= size);
        return 0;
    }
    std::string written;
    fuzz::write(value, written);
    // Parses outside the try block, so a SyntaxError on the rewritten text counts as a failure and
    // not as a refusal.
    NIMBRET_PROMISE(fuzz::same(RawJSON::parse(written), value));
    return 0;
}
