#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/URL.h"

namespace nimbret::net {

// A GET request for one resource. Header names are sent as given; a session adds no header of its own
// besides those the protocol needs (Host, and Range/If-Range when it resumes).
struct HttpRequest {
    explicit HttpRequest(URL url) : url(std::move(url)) {}

    URL url;
    // The longest wait for the connection or for the next bytes; the session's request time-out applies too
    // and the shorter of the two wins.
    std::chrono::seconds timeout{60};
    std::vector<std::pair<std::string, std::string>> headers;

    void setHeader(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

}  // namespace nimbret::net
