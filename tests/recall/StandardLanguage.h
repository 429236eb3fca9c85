#pragma once

// A fixture for tests of query building with the standard taggers and detector, whose word lists come from
// Debian packages that scripts/setup installs.

#include <gtest/gtest.h>

#include "NimbretCore/recall/QueryLanguage.h"
#include "platform/language/EnglishWords.h"
#include "platform/language/WordNet.h"

namespace nimbret::testsupport {

// Whether the word lists of the standard taggers are installed.
inline bool standardWordListsInstalled() {
    return EnglishWords::shared()->isOrdinaryWord("the") && !WordNet::shared()->empty();
}

class StandardLanguageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!standardWordListsInstalled()) {
            GTEST_SKIP() << "the wamerican and wordnet-base word lists are not installed";
        }
    }
    const QueryLanguage& language = QueryLanguage::standard();
};

}  // namespace nimbret::testsupport
