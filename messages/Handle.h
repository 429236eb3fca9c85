#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Hash.h"

namespace nimbret {

// An address that sends or receives messages: one row of the chat database's `handle` table.
struct Handle {
    std::int64_t rowID = 0;
    std::string address;                 // `id`; empty when the column is NULL
    std::optional<std::string> service;  // `service` as stored

    std::int64_t id() const { return rowID; }
    bool operator==(const Handle&) const = default;
};

}  // namespace nimbret

template <>
struct std::hash<nimbret::Handle> {
    std::size_t operator()(const nimbret::Handle& h) const noexcept {
        return nimbret::hashValues(h.rowID, h.address, h.service);
    }
};
