/*
 * Carries calls and replies both ways over one socket, with a shared core behind the thin
 * Connection. An outgoing call is written on the caller's thread and remembered by id; one
 * detached thread reads the socket, hands incoming calls to the exported object and matches
 * replies to remembered calls. A connection goes from configuring through running to ended, or
 * straight to ended when invalidated before resume. Either way end() answers the waiting calls and
 * runs the invalidation handler before it releases threads blocked in invalidate().
 */
#include "platform/ipc/Connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ipc/FrameDecoder.h"
#include "platform/ipc/IpcError.h"
#include "platform/log/Log.h"

namespace nimbret::ipc {

namespace detail {

// Must be owned by a shared_ptr, since resume() and dispatch() take references to it from itself.
// Reply callbacks, the invalidation handler and the exported object are called with mutex_
// released, so they can use methods that lock it. mutex_ and sendMutex_ are not held together.
class ConnectionCore : public ReplySender, public std::enable_shared_from_this<ConnectionCore> {
  public:
    explicit ConnectionCore(UniqueFd socket)
        : socket_(std::move(socket)), peer_(peerCredentials(socket_.get())) {}

    const PeerCredentials& peer() const { return peer_; }

    // Applies to calls dispatched from now on; one already being received keeps the object it
    // started with.
    void setExportedObject(std::shared_ptr<ExportedObject> object) {
        std::lock_guard lock(mutex_);
        exported_ = std::move(object);
    }

    void setInvalidationHandler(std::function<void()> handler) {
        std::lock_guard lock(mutex_);
        invalidationHandler_ = std::move(handler);
    }

    void resume() {
        std::lock_guard lock(mutex_);
        // A second resume, or one after the connection has ended, does nothing.
        if (phase_ != Phase::configuring) return;
        phase_ = Phase::running;
        // The thread keeps the core alive until delivery has ended, whoever drops the Connection.
        std::thread thread([self = shared_from_this()] { self->deliver(); });
        // Stored while mutex_ is still held, so the new thread cannot compare its id under that
        // lock before it is set.
        deliveryThread_ = thread.get_id();
        thread.detach();
    }

    // The reply callback runs on the delivery thread once an answer arrives, but on the calling
    // thread when the connection has already ended or the frame cannot be encoded.
    void call(std::string method, Bytes payload, ReplyCallback reply) {
        std::unique_lock lock(mutex_);
        if (phase_ == Phase::ended) {
            lock.unlock();
            reply(Reply{std::nullopt, std::string(replyErrors::connectionInvalid)});
            return;
        }
        std::uint64_t id = nextCallID_++;
        lock.unlock();
        Bytes frame;
        try {
            frame = encodeFrame(CallMessage{id, std::move(method), std::move(payload)});
        } catch (const IpcError& error) {
            reply(Reply{std::nullopt, std::string(error.what())});
            return;
        }
        lock.lock();
        // Checked again because the lock was free during encoding. If end() has emptied waiting_
        // meanwhile, a callback added now would get no answer.
        if (phase_ == Phase::ended) {
            lock.unlock();
            reply(Reply{std::nullopt, std::string(replyErrors::connectionInvalid)});
            return;
        }
        // Registered before the frame is sent: a quick reply could otherwise reach dispatch()
        // first, match no waiting call and end the connection as a protocol error.
        waiting_.emplace(id, std::move(reply));
        lock.unlock();
        // A failed send means the socket is broken; shutting it down makes delivery see the end and answer
        // the waiting calls.
        if (!send(frame)) ::shutdown(socket_.get(), SHUT_RDWR);
    }

    Reply callAndWait(std::string method, Bytes payload) {
        {
            std::lock_guard lock(mutex_);
            // The delivery thread is the one that would read the answer, so waiting on it would
            // block for good; before resume() there is no thread to read it at all.
            if (onDeliveryThread()) throw std::logic_error("callAndWait on the connection's own thread");
            if (phase_ == Phase::configuring)
                throw std::logic_error("callAndWait before the connection is resumed");
        }
        auto answer = std::make_shared<std::promise<Reply>>();
        auto result = answer->get_future();
        call(std::move(method), std::move(payload),
             [answer](Reply reply) { answer->set_value(std::move(reply)); });
        return result.get();
    }

    // Returns after the invalidation handler has run, except on the delivery thread. Before
    // resume() there is no such thread, so the caller runs end() itself.
    void invalidate() {
        std::unique_lock lock(mutex_);
        if (phase_ == Phase::configuring) {
            lock.unlock();
            end();
            return;
        }
        if (phase_ == Phase::running) {
            // Set before the shutdown and under the same lock, so when delivery sees the stream
            // end it knows that this side closed it and logs no error.
            closing_ = true;
            ::shutdown(socket_.get(), SHUT_RDWR);
        }
        // Waiting here would block the very thread that still has to reach end() and set done_.
        if (onDeliveryThread()) return;
        finished_.wait(lock, [&] { return done_; });
    }

    bool isValid() const {
        std::lock_guard lock(mutex_);
        return phase_ != Phase::ended;
    }

    void sendReply(const ReplyMessage& reply) override {
        {
            std::lock_guard lock(mutex_);
            if (phase_ == Phase::ended) return;
        }
        Bytes frame;
        try {
            frame = encodeFrame(reply);
        } catch (const IpcError&) {
            // A reply that cannot be encoded is replaced by a short error with the same id, so the
            // peer's call still gets an answer.
            frame = encodeFrame(ReplyMessage{reply.id, std::nullopt, std::string(replyErrors::tooLarge)});
        }
        send(frame);
    }

  private:
    enum class Phase { configuring, running, ended };

    bool closingNow() const {
        std::lock_guard lock(mutex_);
        return closing_;
    }

    bool onDeliveryThread() const {
        return deliveryThread_ == std::this_thread::get_id();
    }  // requires mutex_

    // Has a lock of its own so that frames from several threads do not interleave, and so that a
    // slow write does not hold up work that needs only mutex_.
    bool send(const Bytes& frame) {
        std::lock_guard lock(sendMutex_);
        return sendAll(socket_.get(), frame);
    }

    // The connection's thread: reads frames until the stream ends or goes wrong, then ends the connection.
    void deliver() {
        FrameDecoder decoder;
        std::vector<std::uint8_t> buffer(64 * 1024);
        std::string problem;
        try {
            for (;;) {
                ssize_t count = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
                if (count < 0 && errno == EINTR) continue;
                // A reset is the peer ending without reading all we sent: an end like any other.
                if (count < 0 && errno == ECONNRESET) break;
                if (count < 0) {
                    problem = std::string("reading failed: ") + std::strerror(errno);
                    break;
                }
                if (count == 0) {
                    if (decoder.hasPartialFrame()) problem = "the peer closed it inside a frame";
                    break;
                }
                decoder.feed(std::span(buffer.data(), std::size_t(count)));
                // One read may bring several frames or only part of one; the decoder keeps the
                // remainder for the next read.
                while (auto body = decoder.next()) {
                    // Leaves only the inner loop. The socket is already shut down by then, so a
                    // following recv ends the outer one.
                    if (closingNow()) break;
                    dispatch(decodeMessage(*body));
                }
            }
        } catch (const ProtocolError& error) {
            problem = error.what();
        }
        if (!problem.empty() && !closingNow()) {
            log::Logger("ipc").error("Ended a connection from process {}: {}", log::Public(peer_.pid),
                                     log::Public(problem));
        }
        end();
    }

    // Runs on the delivery thread, so a slow exported object or reply callback delays every later
    // message on this connection.
    void dispatch(Message message) {
        if (auto* call = std::get_if<CallMessage>(&message)) {
            std::shared_ptr<ExportedObject> exported;
            {
                std::lock_guard lock(mutex_);
                exported = exported_;
            }
            // Built on a weak reference, so a handle kept for a later answer does not by itself
            // keep the core and its socket alive.
            ReplyHandle reply(weak_from_this(), call->id);
            if (!exported) {
                reply.fail(replyErrors::nothingExported);
                return;
            }
            try {
                exported->receive(std::move(call->method), std::move(call->payload), reply);
            } catch (const std::exception& error) {
                reply.fail(error.what());
            }
            return;
        }
        auto& reply = std::get<ReplyMessage>(message);
        ReplyCallback callback;
        {
            std::lock_guard lock(mutex_);
            auto found = waiting_.find(reply.id);
            // deliver() catches this and ends the connection. A second reply to the same id also
            // lands here, as the first one removed the entry.
            if (found == waiting_.end()) throw ProtocolError("A reply answers no call that is waiting.");
            callback = std::move(found->second);
            waiting_.erase(found);
        }
        callback(Reply{std::move(reply.data), std::move(reply.error)});
    }

    // Marks the connection ended, answers the waiting calls, runs the invalidation handler, then lets
    // invalidate() return. Runs once.
    void end() {
        std::unordered_map<std::uint64_t, ReplyCallback> waiting;
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (phase_ == Phase::ended) return;
            phase_ = Phase::ended;
            // Takes the callbacks out under the lock so that they can be run without it, and so
            // that dispatch() can no longer find them.
            waiting.swap(waiting_);
            handler = std::move(invalidationHandler_);
            exported_.reset();
        }
        ::shutdown(socket_.get(), SHUT_RDWR);
        for (auto& [id, callback] : waiting)
            callback(Reply{std::nullopt, std::string(replyErrors::connectionInvalid)});
        if (handler) handler();
        std::lock_guard lock(mutex_);
        // Set last, so a thread released from invalidate() knows that the waiting calls have been
        // answered and the handler has finished.
        done_ = true;
        finished_.notify_all();
    }

    const UniqueFd socket_;  // closed when the core is released, after delivery has ended
    // Declared after socket_ because members are initialised in this order and the credentials are
    // read from the stored socket.
    const PeerCredentials peer_;
    std::mutex sendMutex_;  // one frame at a time on the socket

    mutable std::mutex mutex_;
    std::condition_variable finished_;                          // done_ became true
    Phase phase_ = Phase::configuring;                          // guarded by mutex_
    bool closing_ = false;                                      // guarded by mutex_: ended from this side
    bool done_ = false;                                         // guarded by mutex_: the handler has run
    // Until resume() sets it, this id stands for no thread, so onDeliveryThread() is false for
    // every caller.
    std::thread::id deliveryThread_;                            // guarded by mutex_
    std::shared_ptr<ExportedObject> exported_;                  // guarded by mutex_
    std::function<void()> invalidationHandler_;                 // guarded by mutex_
    std::unordered_map<std::uint64_t, ReplyCallback> waiting_;  // guarded by mutex_: calls sent, by id
    std::uint64_t nextCallID_ = 1;                              // guarded by mutex_
};

}  // namespace detail

Connection::Connection(UniqueFd socket)
    : core_(std::make_shared<detail::ConnectionCore>(std::move(socket))) {}

// Blocks as invalidate() does. When the last owner lets go on the delivery thread it returns at
// once, and that thread's own reference keeps the core until delivery is over.
Connection::~Connection() {
    core_->invalidate();
}

const PeerCredentials& Connection::peer() const {
    return core_->peer();
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    core_->setExportedObject(std::move(object));
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    core_->setInvalidationHandler(std::move(handler));
}

void Connection::resume() {
    core_->resume();
}

void Connection::call(std::string method, Bytes payload, ReplyCallback reply) {
    core_->call(std::move(method), std::move(payload), std::move(reply));
}

Reply Connection::callAndWait(std::string method, Bytes payload) {
    return core_->callAndWait(std::move(method), std::move(payload));
}

void Connection::invalidate() {
    core_->invalidate();
}

bool Connection::isValid() const {
    return core_->isValid();
}

}  // namespace nimbret::ipc
