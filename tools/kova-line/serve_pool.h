// The page's database connections: a few read-only LineDatabases, each lent to one request
// (one thread) at a time. Every wait is bounded by the answer limit: for a free connection,
// for a new one, for each answer. A connection that was lost is dropped and a new one opened
// for a later request; after a server went silent, requests fail at once for one answer limit
// instead of each waiting as long again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "line/line_database.h"

namespace kova::serve {

class ConnectionPool {
  public:
    ConnectionPool(std::u16string connection, size_t size, std::chrono::milliseconds answerWithin);

    class Lease {
      public:
        Lease() = default;
        Lease(ConnectionPool* pool, std::unique_ptr<line::LineDatabase> db, bool reused)
            : Pool(pool), Db(std::move(db)), WasIdle(reused) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        explicit operator bool() const { return Db != nullptr; }
        line::LineDatabase& operator*() const { return *Db; }
        // The call failed: a lost connection is not lent again.
        void Failed(const line::DbError& error);
        // The connection served earlier requests (it may have died since: a server restart).
        bool Reused() const { return WasIdle; }

      private:
        void Return();
        ConnectionPool* Pool = nullptr;
        std::unique_ptr<line::LineDatabase> Db;
        bool Spent = false;
        bool WasIdle = false;
    };

    // A connection, or an empty lease with `error` (Lost: busy, silent or unreachable;
    // Refused: the connection string, the login or the schema).
    Lease Acquire(line::DbError& error);

  private:
    void Give(std::unique_ptr<line::LineDatabase> db, bool spent, bool noAnswer);

    const std::u16string Connection;
    const size_t Size;
    const std::chrono::milliseconds AnswerWithin;
    std::mutex Mutex;
    std::condition_variable Freed;
    std::vector<std::unique_ptr<line::LineDatabase>> Idle;
    size_t Out = 0;  // lent or being opened
    std::chrono::steady_clock::time_point SilentUntil{};
    std::string SilentMessage;
};

}  // namespace kova::serve
