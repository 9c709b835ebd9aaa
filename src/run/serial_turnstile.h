// Serial numbers in row order while drives are written side by side: a drive draws only
// after every row above it in the same run or pass has drawn, or has ended without reaching
// its serial step. So each drive gets the number it would get one drive at a time, and
// "used up" lands on the same rows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kova {

class SerialTurnstile {
  public:
    // `rows` participants, numbered 0 .. rows-1 in row order.
    explicit SerialTurnstile(size_t rows) : Passed(rows, false) {}

    // Blocks until every row above `row` has passed.
    void WaitTurn(size_t row) {
        std::unique_lock lock(Lock);
        Changed.wait(lock, [&] { return Next >= row; });
    }
    // `row` has drawn, or will not draw. Idempotent.
    void Pass(size_t row) {
        {
            std::lock_guard lock(Lock);
            if (row >= Passed.size() || Passed[row]) return;
            Passed[row] = true;
            while (Next < Passed.size() && Passed[Next]) ++Next;
        }
        Changed.notify_all();
    }

  private:
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<bool> Passed;
    size_t Next = 0;  // the first row that has not passed
};

}  // namespace kova
