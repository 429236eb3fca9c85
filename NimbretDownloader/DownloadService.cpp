#include "NimbretDownloader/DownloadService.h"

#include <utility>

#include "platform/concurrency/Job.h"
#include "platform/json/Json.h"

namespace nimbret {

DownloadService::DownloadService(std::shared_ptr<ModelInstaller> installer)
    : installer_(std::move(installer)) {}

void DownloadService::statusWithReply(Reply reply) {
    answer(Call::status, std::move(reply));
}

void DownloadService::startWithReply(Reply reply) {
    answer(Call::start, std::move(reply));
}

void DownloadService::retryWithReply(Reply reply) {
    answer(Call::retry, std::move(reply));
}

void DownloadService::answer(Call call, Reply reply) {
    // The call returns at once; the job owns the reply and calls it once. Encoding a status cannot fail (a
    // case name, two integers and an optional text), so an escaping error ends the process.
    spawn([installer = installer_, call, reply = std::move(reply)] {
        ModelDownloadStatus status =
            call == Call::status ? installer->status() : installer->start(/*retry=*/call == Call::retry);
        const std::string text = json::encodeText(status);
        reply(std::vector<std::uint8_t>(text.begin(), text.end()));
    });
}

}  // namespace nimbret
