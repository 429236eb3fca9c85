#include "platform/files/InotifyRecords.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>

#include "support/ScriptedInotify.h"

namespace nimbret::files {
namespace {

using testsupport::inotifyBytes;

TEST(InotifyRecords, ReadsRecordsWithAndWithoutNames) {
    std::vector<InotifyRecord> records{{3, IN_CREATE | IN_ISDIR, 0, "folder"},
                                       {-1, IN_Q_OVERFLOW, 0, ""},
                                       {4, IN_MOVED_FROM, 77, "name with four"},
                                       {4, IN_MOVED_TO, 77, "\xc3\xa9t\xc3\xa9.txt"}};
    auto bytes = inotifyBytes(records);
    EXPECT_EQ(parseInotifyRecords(bytes), records);
    EXPECT_TRUE(parseInotifyRecords({}).empty());
}

TEST(InotifyRecords, NameEndsAtItsLengthWithoutANul) {
    // A name that fills its whole length, with no NUL after it, ends at the length.
    auto bytes = inotifyBytes({{5, IN_MODIFY, 0, "abc"}});
    bytes[12] = std::byte{3};  // length 3, the padding NUL cut off
    bytes.resize(16 + 3);
    bytes.push_back(std::byte{'z'});  // a byte beyond the record, too short for another header
    auto records = parseInotifyRecords(bytes);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "abc");
}

TEST(InotifyRecords, RecordCutShortEndsTheList) {
    const auto whole = inotifyBytes({{1, IN_CREATE, 0, "first"}, {2, IN_DELETE, 0, "second"}});
    const std::size_t firstSize = 16 + 8;
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t records;
    };
    for (const auto& c : std::initializer_list<Case>{{"header cut", firstSize + 10, 1},
                                                     {"name cut", firstSize + 16 + 3, 1},
                                                     {"first header cut", 15, 0},
                                                     {"whole", whole.size(), 2}}) {
        SCOPED_TRACE(c.what);
        auto records = parseInotifyRecords(std::span(whole.data(), c.size));
        EXPECT_EQ(records.size(), c.records);
    }
    // A length larger than what follows is no record either.
    auto bytes = inotifyBytes({{1, IN_CREATE, 0, "x"}});
    const std::uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(bytes.data() + 12, &huge, 4);
    EXPECT_TRUE(parseInotifyRecords(bytes).empty());
}

}  // namespace
}  // namespace nimbret::files
