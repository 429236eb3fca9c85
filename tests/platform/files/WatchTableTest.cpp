#include "platform/files/WatchTable.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nimbret::files {
namespace {

std::vector<int> sorted(std::vector<int> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// /r (1), /r/a (2), /r/a/x (3), /r/ab (4), /r/a-b (5): "/r/ab" and "/r/a-b" share the text "/r/a" but are
// not in its tree.
WatchTable sample() {
    WatchTable table;
    for (auto [watch, path] : std::initializer_list<std::pair<int, const char*>>{
             {1, "/r"}, {2, "/r/a"}, {3, "/r/a/x"}, {4, "/r/ab"}, {5, "/r/a-b"}}) {
        EXPECT_TRUE(table.insert(watch, path));
    }
    return table;
}

TEST(WatchTable, AFolderOrWatchIsRecordedOnce) {
    WatchTable table = sample();
    EXPECT_FALSE(table.insert(2, "/elsewhere"));  // the same folder through another path
    EXPECT_FALSE(table.insert(9, "/r/a"));
    EXPECT_EQ(*table.path(2), "/r/a");
    EXPECT_EQ(table.path(9), nullptr);
    table.erase(2);
    EXPECT_FALSE(table.contains("/r/a"));
    EXPECT_EQ(table.size(), 4u);
}

TEST(WatchTable, TreeOperationsLeaveFoldersThatOnlyShareAPrefix) {
    WatchTable erased = sample();
    EXPECT_EQ(sorted(erased.eraseTree("/r/a")), (std::vector<int>{2, 3}));
    EXPECT_EQ(sorted(erased.watches()), (std::vector<int>{1, 4, 5}));

    WatchTable moved = sample();
    moved.moveTree("/r/a", "/r/b");
    EXPECT_EQ(*moved.path(2), "/r/b");
    EXPECT_EQ(*moved.path(3), "/r/b/x");
    EXPECT_EQ(*moved.path(4), "/r/ab");
    EXPECT_EQ(*moved.path(5), "/r/a-b");
    EXPECT_FALSE(moved.contains("/r/a"));
}

TEST(WatchTable, MoveReplacesTheFolderAtItsTarget) {
    WatchTable table = sample();
    table.moveTree("/r/a", "/r/ab");
    EXPECT_EQ(*table.path(2), "/r/ab");
    EXPECT_EQ(table.path(4), nullptr);  // the replaced folder's watch ends by itself
    // Erasing the replaced watch later (its IN_IGNORED) leaves the moved folder alone.
    table.erase(4);
    EXPECT_TRUE(table.contains("/r/ab"));
    // Moving what is not recorded changes nothing.
    table.moveTree("/nowhere", "/r");
    EXPECT_EQ(*table.path(1), "/r");
}

}  // namespace
}  // namespace nimbret::files
