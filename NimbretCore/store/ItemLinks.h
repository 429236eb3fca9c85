#pragma once

#include <optional>

#include "NimbretCore/records/Item.h"
#include "platform/foundation/URL.h"

// The links with which the host app opens an item. No service calls them.
namespace nimbret {

// The link with which the host app opens `item`: for a file, its file URL; for a note,
// "notes://showNote?identifier=" + the note's identifier (the path after "notes:"), percent-encoded as a
// query value; for a message, its attachment's file URL when that file is readable and a regular file, else
// `messageURL`. Never fails; a missing piece falls back as described. Asks the file system for message items.
std::optional<URL> openURL(const Item& item);

// For a message item, the link that opens it in the Messages application: the message link of its guid
// (MessagesLink), else its stored conversation link, else the file URL of the Messages application. Nothing
// for any other item.
std::optional<URL> messageURL(const Item& item);

}  // namespace nimbret
