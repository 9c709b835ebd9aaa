/*
 * Lends database connections and takes them back, keeping at most Size lent or being opened.
 * Acquire hands out an idle connection, opens a new one or waits for one; the Lease gives it back
 * through Give when it is destroyed, assigned over or told of a lost connection. The idle list,
 * the count Out and the silent period are shared by the requesting threads and are touched only
 * under Mutex.
 */
#include "serve_pool.h"

namespace kova::serve {

using Clock = std::chrono::steady_clock;
using Kind = enum line::DbError::Kind;

ConnectionPool::ConnectionPool(std::u16string connection, size_t size,
                               std::chrono::milliseconds answerWithin)
    : Connection(std::move(connection)), Size(size == 0 ? 1 : size), AnswerWithin(answerWithin) {}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The connection held so far goes back first; overwriting Db would destroy it and leave
        // its place counted in Out.
        Return();
        Pool = other.Pool;
        Db = std::move(other.Db);
        Spent = other.Spent;
        WasIdle = other.WasIdle;
        other.Pool = nullptr;
    }
    return *this;
}

ConnectionPool::Lease::~Lease() {
    Return();
}

void ConnectionPool::Lease::Failed(const line::DbError& error) {
    if (error.Kind != Kind::Lost) return;
    Spent = true;
    if (Pool && Db) {
        // Given back at once rather than at the end of the lease, so the place is free for another
        // request. The lease is empty afterwards.
        Pool->Give(std::move(Db), true, error.NoAnswer);
        Pool = nullptr;
    }
}

void ConnectionPool::Lease::Return() {
    // Testing Db as well matters for a lease that was moved from: its Pool may still be set, but
    // it has nothing to return.
    if (Pool && Db) Pool->Give(std::move(Db), Spent, false);
    Pool = nullptr;
}

ConnectionPool::Lease ConnectionPool::Acquire(line::DbError& error) {
    const auto deadline = Clock::now() + AnswerWithin;
    std::unique_lock<std::mutex> lock(Mutex);
    for (;;) {
        if (Clock::now() < SilentUntil) {
            error = {Kind::Lost, SilentMessage, true};
            return {};
        }
        if (!Idle.empty()) {
            auto db = std::move(Idle.back());
            Idle.pop_back();
            ++Out;
            return {this, std::move(db), true};
        }
        if (Out < Size) break;
        // The deadline was fixed before the loop, so waking up to find the connection taken by
        // another thread does not extend the wait.
        if (Freed.wait_until(lock, deadline) == std::cv_status::timeout) {
            error = {Kind::Lost,
                     "every connection to the line database is busy (" + std::to_string(Size) +
                         "): try again in a moment",
                     true};
            return {};
        }
    }
    // The place is counted before the lock is released, or other threads could open more than Size
    // meanwhile.
    ++Out;
    lock.unlock();
    // Opened without the lock: the connection's own wait is bounded by the answer limit.
    auto db = line::LineDatabase::OpenReadOnly(Connection, error, AnswerWithin);
    if (db) return {this, std::move(db), false};
    // No connection came of it, but its place must be freed and a waiter woken.
    Give(nullptr, true, error.NoAnswer);
    return {};
}

void ConnectionPool::Give(std::unique_ptr<line::LineDatabase> db, bool spent, bool noAnswer) {
    std::unique_ptr<line::LineDatabase> drop;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        --Out;
        if (spent) {
            drop = std::move(db);
        } else if (db) {
            Idle.push_back(std::move(db));
        }
        if (noAnswer) {
            SilentUntil = Clock::now() + AnswerWithin;
            // Rounded to tenths of a second: 2500 ms gives 25 and reads "2.5", 3000 ms gives 30
            // and reads "3".
            const auto tenths = (AnswerWithin.count() + 50) / 100;
            SilentMessage =
                "the line database did not answer within " + std::to_string(tenths / 10) +
                (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s; trying again shortly";
        }
    }
    Freed.notify_one();
    // Destroyed outside the lock; an abandoned call is not waited for.
}

}  // namespace kova::serve
