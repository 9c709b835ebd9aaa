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
    explicit SerialTurnstile(size_t rows) : Passed(rows, false), Turn(rows) {}

    // Blocks until every row above `row` has passed.
    void WaitTurn(size_t row) {
        std::unique_lock lock(Lock);
        if (row >= Turn.size()) return;
        Turn[row].wait(lock, [&] { return Next >= row; });
    }
    // `row` has drawn, or will not draw. Idempotent.
    void Pass(size_t row) {
        size_t from = 0;
        size_t to = 0;
        {
            std::lock_guard lock(Lock);
            if (row >= Passed.size() || Passed[row]) return;
            Passed[row] = true;
            from = Next;
            while (Next < Passed.size() && Passed[Next]) ++Next;
            to = Next;
        }
        // Wakes only the rows whose turn came: with every drive of a station waiting, waking
        // them all at each pass would cost a wake-up per drive per drive.
        for (size_t r = from + 1; r <= to && r < Turn.size(); ++r) Turn[r].notify_all();
    }

  private:
    std::mutex Lock;
    std::vector<bool> Passed;
    std::vector<std::condition_variable> Turn;  // one a row: its wait for the rows above
    size_t Next = 0;                            // the first row that has not passed
};

}  // namespace kova
