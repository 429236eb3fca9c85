#pragma once

#include <string>

#include "tools/nimbretctl/CommandLine.h"

namespace nimbret::ctl {

// The readable form of a successful reply to `request`, ending in a line break: suggestions as a ranked
// table, the model's installation as its phase and bytes, an acknowledgement as "Done.", and any other JSON
// object as aligned "key  value" lines (nested objects with dotted keys, lists of objects as tables of their
// plain members). A reply that is no JSON is shown as it came.
std::string replyTable(const Request& request, const std::string& reply);

}  // namespace nimbret::ctl
