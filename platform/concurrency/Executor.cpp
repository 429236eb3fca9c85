#include "platform/concurrency/Executor.h"

namespace nimbret {

Executor::Executor() : Executor(Options{}) {}

Executor::Executor(Options options) : options_(options), starter_([this] { startThreads(); }) {}

Executor::~Executor() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    startWanted_.notify_all();
    lock.unlock();
    // The starter starts what was asked of it first, so that the work queued behind it has its threads.
    starter_.join();
    lock.lock();
    exited_.wait(lock, [&] { return threads_.empty(); });
    auto retired = std::move(retired_);
    lock.unlock();
    for (auto& thread : retired) thread.join();
}

Executor& Executor::shared(ThreadClass threadClass) {
    static Executor* normal = new Executor();
    static Executor* background = new Executor(Options{.threadClass = ThreadClass::background});
    return threadClass == ThreadClass::background ? *background : *normal;
}

std::size_t Executor::level(JobPriority priority) {
    switch (priority) {
        case JobPriority::userInitiated:
            return 0;
        case JobPriority::medium:
            return 1;
        case JobPriority::utility:
            return 2;
        case JobPriority::background:
            return 3;
    }
    return 1;
}

void Executor::submit(JobPriority priority, std::function<void()> work) {
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(mutex_);
        queues_[level(priority)].push_back(std::move(work));
        ++queued_;
        // Each idle thread and each thread being started takes one queued job; start a thread for every job
        // beyond those.
        if (queued_ > idle_ + starting_ && threads_.size() + starting_ < options_.maxThreads) {
            ++starting_;
            startWanted_.notify_one();
        } else {
            wake_.notify_one();
        }
        retired.swap(retired_);
    }
    for (auto& thread : retired) thread.join();
}

void Executor::startThreads() {
    std::unique_lock lock(mutex_);
    for (;;) {
        startWanted_.wait(lock, [&] { return starting_ > 0 || stopping_; });
        if (starting_ == 0) return;
        --starting_;
        // The work it was asked for may have been taken by a thread that came free meanwhile.
        if (queued_ == 0) continue;
        std::thread thread([this] { this->work(); });
        auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
    }
}

std::size_t Executor::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

bool Executor::hasQueued() const {
    return queued_ > 0;
}

std::function<void()> Executor::popHighest() {
    for (auto& queue : queues_) {
        if (!queue.empty()) {
            auto work = std::move(queue.front());
            queue.pop_front();
            --queued_;
            return work;
        }
    }
    return {};
}

void Executor::work() {
    enterThreadClass(options_.threadClass,
                     options_.scheduling ? *options_.scheduling : ThreadScheduling::system());
    std::unique_lock lock(mutex_);
    for (;;) {
        if (hasQueued()) {
            auto job = popHighest();
            lock.unlock();
            [&]() noexcept { job(); }();
            job = nullptr;  // destroy what the job captured before taking the lock again
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woken = wake_.wait_for(lock, options_.idleTimeout, [&] { return hasQueued() || stopping_; });
        --idle_;
        if (!woken) break;
    }
    // Hand our own handle to whoever joins next; the thread does nothing after releasing the lock.
    auto self = threads_.find(std::this_thread::get_id());
    retired_.push_back(std::move(self->second));
    threads_.erase(self);
    exited_.notify_all();
}

}  // namespace nimbret
