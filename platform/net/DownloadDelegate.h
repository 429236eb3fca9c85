#pragma once

#include <cstdint>

namespace nimbret::net {

// Watches one download. A session calls it on the thread that runs the transfer, never from two threads at
// once; it must return quickly and must not start another transfer on the same session.
class DownloadDelegate {
  public:
    virtual ~DownloadDelegate() = default;

    // `bytesWritten` more bytes were written to the file. `totalBytesWritten` counts every byte the file
    // holds, including those a resumed transfer started with; `totalBytesExpected` is the complete length
    // when the response tells it, else -1.
    virtual void didWriteData(std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                              std::int64_t totalBytesExpected) = 0;
};

}  // namespace nimbret::net
