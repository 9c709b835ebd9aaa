// The dialog thread as the layers below the form see it: whether the caller is on it, a
// blocking call onto it, and the wait that keeps serving it. The scan workers need no more
// of the window than this; the form and the list sit above it (app/dialog_window.h).
//
// Threads: the dialog thread owns the window. Other threads reach the dialog through
// SendToDialog, which stands for a blocking SendMessage: the call runs on the dialog
// thread, one at a time, while the sender waits for its result.
#pragma once

#include <cstdint>
#include <functional>

namespace kova {

class DialogThread {
  public:
    virtual ~DialogThread() = default;

    virtual bool IsDialogThread() const = 0;
    // Runs `call` on the dialog thread and returns its result. On the dialog thread itself
    // it runs at once.
    virtual intptr_t SendToDialog(const std::function<intptr_t()>& call) = 0;
    // Dialog thread only: serves the calls other threads send, until done() is true. The
    // dialog thread uses it whenever it waits (for the scan mutex, for workers to end), so
    // a worker that holds the mutex and waits for the dialog never deadlocks us.
    virtual void ServeUntil(const std::function<bool()>& done) = 0;
    // Any thread: makes a running ServeUntil check done() again.
    virtual void Wake() = 0;
};

}  // namespace kova
