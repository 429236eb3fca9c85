// The photo path of indexing runs: each photo is read and prepared for the embedder in a job of its own,
// the next one while the current one is embedded and written.

#include <stop_token>

#include "NimbretCore/indexing/Extractor.h"
#include "NimbretCore/indexing/FileNames.h"
#include "NimbretCore/indexing/Indexer.h"
#include "NimbretCore/indexing/TimeLimit.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {

namespace {

// Everything a preparation needs, copied, so that it never touches the indexer.
struct PhotoInputs {
    Item item;
    Indexer::PhotoExtraction photoExtraction;
    MessagesReader messagesReader;
    MessagesReader::Handles handles;
    std::shared_ptr<Embedder> embedder;
};

}  // namespace

std::optional<std::int64_t> Indexer::preparedPhotoID() const {
    auto lock = state_->acquire();
    if (!photoPreparation_) return std::nullopt;
    return photoPreparation_->item.id;
}

void Indexer::indexPhoto(const Item& item, const std::optional<Item>& next) {
    Lock lock = state_->acquire();
    indexPhoto(lock, item, next);
}

void Indexer::cancelPhotoPreparation() {
    Lock lock = state_->acquire();
    cancelPhotoPreparation(lock);
}

void Indexer::indexPhoto(Lock& lock, const Item& item, const std::optional<Item>& next) {
    if (photoPreparation_ && photoPreparation_->item.id != item.id) cancelPhotoPreparation(lock);
    if (!photoPreparation_) startPhotoPreparation(lock, item.id);
    if (!photoPreparation_) return;  // no longer waiting, or excluded and removed

    const PhotoPreparation preparation = *photoPreparation_;
    lock.unlock();
    {
        // The run's time limit, or its own cancellation, stops the preparation too.
        std::stop_callback forward(JobContext::current().stopToken,
                                   [task = preparation.task] { task.cancel(); });
        preparation.task.wait();
    }
    lock.lock();
    if (photoPreparation_ && photoPreparation_->task == preparation.task) photoPreparation_.reset();

    std::shared_ptr<const PreparedPhoto> prepared;
    try {
        prepared = preparation.task.value();
    } catch (...) {
        // A preparation stopped because the settings or the messages changed leaves the item waiting.
        if (!isCancelled() && contentRevision(lock, preparation.item.source) != preparation.revision) return;
        throw;
    }
    checkCancellation();
    if (contentRevision(lock, preparation.item.source) != preparation.revision) return;
    if (!isWaitingWith(lock, preparation.item.id, preparation.signature)) return;
    if (next) startPhotoPreparation(lock, next->id);
    indexExtraction(lock, preparation.item, prepared->extraction, preparation.signature, preparation.revision,
                    &prepared->images, prepared->fileVersion);
}

bool Indexer::isExcludedPhoto(Lock& lock, const Item& item) const {
    const SourceSettings& settings = state_->settings(lock);
    if (item.source == ItemSource::messages && !settings.messages) return true;
    if (settings.excludedKinds.contains(ItemKind::image)) return true;
    std::vector<std::string> paths{item.path};
    if (auto url = item.fileURL()) paths.push_back(url->path());
    if (item.source == ItemSource::messages)
        paths.push_back(state_->messagesReader().database().url().path());
    for (const auto& folder : settings.excludes) {
        for (const auto& path : paths) {
            if (filenames::liesIn(path, folder)) return true;
        }
    }
    return false;
}

void Indexer::startPhotoPreparation(Lock& lock, std::int64_t itemID) {
    if (photoPreparation_) return;
    auto stored = state_->store()->waitingItem(itemID);
    if (!stored) return;
    if (isExcludedPhoto(lock, stored->item)) {
        state_->removeItems(lock, {stored->item.id});
        return;
    }

    PhotoInputs inputs{stored->item, photoExtraction_, state_->messagesReader(), scans_->messageHandles(lock),
                       embedder_};
    const Clock& clock = *state_->environment().clock;
    auto prepare = [inputs = std::move(inputs)]() -> std::shared_ptr<const PreparedPhoto> {
        checkCancellation();
        auto prepared = std::make_shared<PreparedPhoto>();
        // Taken before the file is read, so that a change during the read shows in the checks later.
        prepared->fileVersion = currentFileVersion(inputs.item);
        if (inputs.photoExtraction) {
            prepared->extraction = inputs.photoExtraction(inputs.item);
        } else if (inputs.item.source == ItemSource::messages) {
            prepared->extraction = inputs.messagesReader.extraction(inputs.item, inputs.handles);
        } else {
            prepared->extraction = Extractor::extract(inputs.item);
        }
        checkCancellation();
        if (prepared->extraction && inputs.embedder->supportsImages()) {
            for (const auto& image : prepared->extraction->images) {
                checkCancellation();
                prepared->images.push_back(inputs.embedder->prepareImage(image.image));
            }
        }
        return prepared;
    };
    // Off the indexer, at medium priority; the time limit bounds the preparation on its own.
    auto task = spawn(
        [prepare = std::move(prepare), &clock] { return withTimeLimit(timeLimitSeconds, prepare, clock); },
        JobOptions{.priority = JobPriority::medium});
    photoPreparation_ = PhotoPreparation{stored->item, stored->signature,
                                         contentRevision(lock, stored->item.source), std::move(task)};
}

void Indexer::cancelPhotoPreparation(Lock& lock) {
    if (!photoPreparation_) return;
    const Job<std::shared_ptr<const PreparedPhoto>> task = photoPreparation_->task;
    task.cancel();
    lock.unlock();
    task.wait();
    lock.lock();
    if (photoPreparation_ && photoPreparation_->task == task) photoPreparation_.reset();
}

}  // namespace nimbret
