#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/database/Connection.h"

namespace nimbret::db {

// A database that serves transactions: a pool (concurrent readers, one writer) or a queue (one connection).
//
// `read(body)` runs body(connection) inside a read transaction, which sees one consistent committed state;
// `write(body)` runs it inside a write transaction, serialised with every other write of this database.
// Both return what the body returns. When the body returns, the transaction commits; when it throws, the
// transaction rolls back and the exception propagates unchanged, except that a pool's write turns a
// DatabaseError that the storage caused into a StorageError. A failing commit rolls back and throws
// DatabaseError. Safe for concurrent use by multiple threads.
//
// REQUIRES: a body does not start another `write` on the same database (that would wait for itself; it
// throws std::logic_error instead), and keeps nothing of the connection after it returns.
class Database {
  public:
    virtual ~Database() = default;

    template <class Body>
    auto read(Body&& body) -> std::invoke_result_t<Body&, Connection&> {
        return run(&Database::readTransaction, std::forward<Body>(body));
    }
    template <class Body>
    auto write(Body&& body) -> std::invoke_result_t<Body&, Connection&> {
        return run(&Database::writeTransaction, std::forward<Body>(body));
    }

    virtual const DatabaseConfiguration& configuration() const = 0;

  protected:
    using Transaction = void (Database::*)(const std::function<void(Connection&)>&);
    virtual void readTransaction(const std::function<void(Connection&)>& body) = 0;
    virtual void writeTransaction(const std::function<void(Connection&)>& body) = 0;

    // Runs `body` inside a transaction begun with `begin` on `connection`: commits on return, rolls back on
    // a throw.
    static void transact(Connection& connection, const char* begin,
                         const std::function<void(Connection&)>& body);
    // Marks the calling thread as writing to this database for the guard's lifetime; throws logic_error when
    // it already is.
    class WriteGuard {
      public:
        explicit WriteGuard(const Database* database);
        ~WriteGuard();
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;

      private:
        const Database* database_;
    };

  private:
    template <class Body>
    auto run(Transaction transaction, Body&& body) -> std::invoke_result_t<Body&, Connection&> {
        using Result = std::invoke_result_t<Body&, Connection&>;
        if constexpr (std::is_void_v<Result>) {
            (this->*transaction)([&](Connection& connection) { body(connection); });
        } else {
            std::optional<Result> result;
            (this->*transaction)([&](Connection& connection) { result.emplace(body(connection)); });
            return std::move(*result);
        }
    }
};

}  // namespace nimbret::db
