/*
 * Makes the default set of language services in a function-local static, so threads that make the
 * first call together still get one shared set that lives until exit.
 */
#include "NimbretCore/recall/QueryLanguage.h"

#include "platform/language/PatternDataDetector.h"
#include "platform/language/WordListNameTagger.h"
#include "platform/language/WordNetLexicalTagger.h"

namespace nimbret {

const QueryLanguage& QueryLanguage::standard() {
    static const QueryLanguage language{
        std::make_shared<WordListNameTagger>(),
        std::make_shared<WordNetLexicalTagger>(),
        PatternDataDetector::create({DataKind::phoneNumber, DataKind::address}),
    };
    return language;
}

}  // namespace nimbret
