#pragma once

// The last check of the passage selector before its suggestions leave it: every piece of evidence is read
// again from the stores and compared with what the suggestion will show, because threads were read, passages
// embedded and the model waited for while the indexer kept writing and messages were edited or deleted. Both
// passes only remove suggestions, never change one, and keep the order of the rest. Both take the items the
// request leaves out (`excluding`: the never-shown items as read once for the request, and the request's
// excluded items).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "NimbretCore/indexing/MessagesReader.h"
#include "NimbretCore/records/Suggestion.h"
#include "NimbretCore/store/IndexStore.h"

namespace nimbret {

// The text a source's UTF-16 range selects in `text`, as both passes read it: nothing when the range is
// negative, passes the text's end or starts or ends inside a surrogate pair.
std::optional<std::string_view> textAtSourceRange(std::string_view text, std::int64_t location,
                                                  std::int64_t length);

// The message pass: keeps the suggestions whose message evidence still reads as shown in the chat database.
//
// Reads the referenced messages (of message items, of evidence sources and of the remembered photos) alone,
// in one read; a failed read counts as finding none. A suggestion stays when
// - a message photo item of its own (source messages, kind image) is current, and so is the photo remembered
//   for its position in `photos` (the received item of a suggestion rebuilt around a passage), and
// - every evidence source with a message reference is current and the texts it selects, joined with "\n",
//   are the evidence text exactly (evidence without message sources, and no evidence, pass).
// A photo item is current when it is not in `excluding`, its message is searchable under the same guid and
// chat, last changed when the item says, and still has the image at the reference's attachment path
// (MessagesReader::hasImageAttachment). A message source is current when its message is searchable under the
// same guid and chat, last changed at the source's `modified`, and has a text the source's UTF-16 range fits
// in.
std::vector<Suggestion> keepingCurrentMessageEvidence(std::vector<Suggestion> suggestions,
                                                      const std::unordered_map<std::size_t, Item>& photos,
                                                      const MessagesReader& messages,
                                                      const std::unordered_set<std::int64_t>& excluding);

// The unit pass: keeps the suggestions whose item is not in `excluding` and whose every evidence source is
// current: its item not in `excluding`, and, for a source without a message reference, its unit still stored
// under its item, its item's `modified` unchanged and the unit text at the source's UTF-16 range exactly the
// evidence text. Sources with a message reference are the message pass's; a
// suggestion without evidence passes unless its item is excluded.
//
// Reads the units and the items of all sources, each in one read; throws the index store's error of a failed
// read.
std::vector<Suggestion> keepingCurrentUnitEvidence(std::vector<Suggestion> suggestions, IndexStore& store,
                                                   const std::unordered_set<std::int64_t>& excluding);

}  // namespace nimbret
