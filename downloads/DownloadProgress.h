#pragma once

#include <cstdint>
#include <functional>

#include "platform/net/DownloadDelegate.h"

namespace nimbret {

// The delegate of one model file's transfer: forwards the count of bytes written so far for that transfer
// (a resumed one includes the bytes it started with). Redirects need no answer: the session never follows
// them, so such a transfer ends with the redirect response.
class DownloadProgress final : public net::DownloadDelegate {
  public:
    explicit DownloadProgress(std::function<void(std::int64_t)> update) : update_(std::move(update)) {}

    void didWriteData(std::int64_t, std::int64_t totalBytesWritten, std::int64_t) override {
        update_(totalBytesWritten);
    }

  private:
    std::function<void(std::int64_t)> update_;
};

}  // namespace nimbret
