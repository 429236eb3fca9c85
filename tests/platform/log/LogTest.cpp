#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include "generated/BuildSettings.h"

namespace nimbret::log {
namespace {

TEST(Log, PrivateArgumentsAreRedactedAndPublicOnesKept) {
    auto sink = std::make_shared<MemorySink>();
    auto previous = setSink(sink);
    Logger("indexer").error("Couldn't index a {} item: {}", Public("pdf"), Private("/home/ana/secret.pdf"));
    Logger("search").info("{} ms", Public(12.5));
    setSink(previous);

    auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].subsystem, std::string(NIMBRET_BUNDLE_PREFIX) + ".nimbret");
    EXPECT_EQ(records[0].category, "indexer");
    EXPECT_EQ(records[0].level, Level::error);
    // The test environment does not set NIMBRET_LOG_PRIVATE.
    EXPECT_EQ(records[0].message, "Couldn't index a pdf item: <private>");
    EXPECT_EQ(records[1].message, "12.5 ms");
}

TEST(Log, SurplusPlaceholdersStayAsTheyAre) {
    EXPECT_EQ(detail::format("{} and {}", {"a"}), "a and {}");
}

}  // namespace
}  // namespace nimbret::log
