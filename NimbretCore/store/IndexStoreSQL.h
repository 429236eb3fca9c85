#pragma once

// Pieces of SQL that the index store's statements share. A state, a kind or a source goes into a statement
// as a literal made here from its case, never as a number or a name typed into the statement: the partial
// index of waiting items serves only statements that repeat its condition literally, and the stored values
// are those of the cases.

#include <string>

#include "NimbretCore/records/Item.h"
#include "NimbretCore/records/ItemKind.h"

namespace nimbret::sql {

// The stored value of the case as an SQL literal: an integer for a state or a unit kind, a quoted text for
// an item source or kind.
std::string literal(ItemState state);
std::string literal(UnitKind kind);
std::string literal(ItemSource source);
std::string literal(ItemKind kind);

// The order key of waiting items that puts pictures after everything else. The index "item_pending" is built
// on it, and the statement that takes waiting items orders by it, so that the index serves that statement.
std::string picturesLast();

}  // namespace nimbret::sql
