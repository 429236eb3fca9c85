#pragma once

#include <memory>

#include "NimbretCore/embedding/ModelDownloadXPC.h"
#include "downloads/ModelInstaller.h"

namespace nimbret {

// The object every connection of the download service exports: each method asks the one installer for its
// status, or starts the installation (retry false or true), on a job of its own, and replies once with the
// resulting ModelDownloadStatus as JSON. Nothing is replied as an error. Safe for concurrent use.
class DownloadService final : public ModelDownloadXPC {
  public:
    explicit DownloadService(std::shared_ptr<ModelInstaller> installer);

    void statusWithReply(Reply reply) override;
    void startWithReply(Reply reply) override;
    void retryWithReply(Reply reply) override;

  private:
    enum class Call { status, start, retry };
    void answer(Call call, Reply reply);

    const std::shared_ptr<ModelInstaller> installer_;
};

}  // namespace nimbret
