// The serial reservation: a number is issued only when the file's serial state skips it,
// with few writes, never waiting inside the caller's lock.
#include "run/serial_reservation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <vector>

namespace kova {
namespace {

constexpr uint64_t kTop = ~uint64_t{0};

SerialState Count(int32_t type, std::u16string prefix, uint64_t end) {
    return SerialState{type, std::move(prefix), 0, end};
}

struct ReservationFixture : ::testing::Test {
    std::mutex Lock;
    std::vector<SerialState> Written;          // every state that reached the "file"
    std::vector<IssuedNumbers> WrittenIssued;  // the record of what was issued, with each
    std::atomic<bool> Fail{false};
    // A gate the writer waits at for a permit (a stalled network folder); open by default.
    std::mutex GateLock;
    std::condition_variable GateChanged;
    int Permits = 1 << 30;
    int Arrivals = 0;

    SerialReservation Reservation{[this](const SerialState& state, const IssuedNumbers& issued) {
                                      {
                                          std::unique_lock gate(GateLock);
                                          ++Arrivals;
                                          GateChanged.notify_all();
                                          GateChanged.wait(gate, [this] { return Permits > 0; });
                                          --Permits;
                                      }
                                      if (Fail) return false;
                                      std::lock_guard lock(Lock);
                                      Written.push_back(state);
                                      WrittenIssued.push_back(issued);
                                      return true;
                                  },
                                  {},
                                  8};

    void Allow(int permits) {
        {
            std::lock_guard gate(GateLock);
            Permits = permits;
        }
        GateChanged.notify_all();
    }
    // Until `n` write attempts in all have reached the gate.
    void WaitForArrivals(int n) {
        std::unique_lock gate(GateLock);
        GateChanged.wait(gate, [&] { return Arrivals >= n; });
    }

    // What the dialog does: ask, wait outside the lock when told to, ask again. True when
    // the number may be issued; then the file must already skip it.
    bool Draw(const SerialState& count, uint64_t issued, uint64_t next) {
        for (;;) {
            uint64_t ticket = 0;
            switch (Reservation.Admit(count, issued, next, ticket)) {
                case SerialReservation::Decision::Issue: {
                    const SerialState file = Reservation.Durable();
                    if (next != issued) {
                        EXPECT_TRUE(file.SameCount(count));
                        EXPECT_TRUE(next > issued ? file.Next > issued : file.Next < issued)
                            << "issued " << issued << " with the file at " << file.Next;
                        EXPECT_TRUE(Reservation.DurableIssued().Contains(count.Prefix, issued))
                            << "issued " << issued << " before the file recorded it";
                    }
                    return true;
                }
                case SerialReservation::Decision::Refuse:
                    return false;
                case SerialReservation::Decision::Wait:
                    if (Reservation.Wait(ticket) != SerialReservation::Outcome::Written) {
                        return false;
                    }
                    break;
            }
        }
    }
};

TEST_F(ReservationFixture, CountsStayBehindTheFileWithOneWritePerHalfBlock) {
    struct Case {
        const char* name;
        int step;
        uint64_t first, count;
        uint64_t end;
        uint64_t fileAfter;  // StartSN in the file at the end
        uint64_t maxWrites;
    };
    const Case cases[] = {
        // 32 numbers, a block of 8 refreshed at half: about one write per 4 numbers.
        {"ascending", 1, 100, 32, kTop, 100 + 32 + 8, 9},
        // Down to the bound: the file ends just below it, not a block below.
        {"reduced to its bound", -1, 40, 40, 1, 0, 11},
        // Up to the bound: the file ends just past it (a restart sees "used up").
        {"ascending to its bound", 1, 0x100, 6, 0x105, 0x106, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t writesBefore = Reservation.WriteCount();
        const int32_t type = c.step > 0 ? 1 : 2;
        Reservation.Start(SerialState{type, u"SN", c.first, c.end});
        const SerialState count = Count(type, u"SN", c.end);
        uint64_t n = c.first;
        for (uint64_t i = 0; i < c.count; ++i) {
            const uint64_t next = c.step > 0 ? n + 1 : n - 1;
            ASSERT_TRUE(Draw(count, n, next));
            n = next;
        }
        Reservation.Stop();
        EXPECT_LE(Reservation.WriteCount() - writesBefore, c.maxWrites);
        if (c.step > 0) {
            EXPECT_GE(Reservation.Durable().Next, n);
            EXPECT_LE(Reservation.Durable().Next, c.fileAfter);
        } else {
            EXPECT_EQ(Reservation.Durable().Next, c.fileAfter);
        }
    }
}

TEST_F(ReservationFixture, FirstMovedBackWithinOneCountIsRecordedBeforeItIsIssued) {
    // Ascending from 100: the file reaches past it. The operator then types a First of 50,
    // below the StartSN on file (which never moves back within a count) but never
    // reserved: the record must take 50 before it goes out, or a restart would not know it.
    const SerialState count = Count(1, u"SN", kTop);
    Reservation.Start(SerialState{1, u"SN", 100, kTop}, IssuedNumbers{});
    ASSERT_TRUE(Draw(count, 100, 101));
    const size_t writes = Written.size();
    ASSERT_TRUE(Draw(count, 50, 51));
    EXPECT_GT(Written.size(), writes);
    EXPECT_TRUE(WrittenIssued.back().Contains(u"SN", 50));
    EXPECT_TRUE(WrittenIssued.back().Contains(u"SN", 100));
    // A record loaded at start is kept in every write.
    IssuedNumbers loaded;
    loaded.Add(u"OLD", 1, 9);
    Reservation.Start(SerialState{1, u"SN", 200, kTop}, loaded);
    ASSERT_TRUE(Draw(count, 200, 201));
    EXPECT_TRUE(WrittenIssued.back().Contains(u"OLD", 9));
    EXPECT_TRUE(WrittenIssued.back().Contains(u"SN", 200));
}

TEST_F(ReservationFixture, ANewSchemePrefixOrBoundIsWrittenWholeBeforeItsFirstNumber) {
    // The file was left Reduced from 0x100 down to 0; the operator chose Ascending with a
    // Last of FFFF. The file must say Ascending, past the number, before it is issued:
    // a restart counting down from a StartSN written for the ascending count would hand
    // out the same numbers again.
    Reservation.Start(SerialState{2, u"", 0x100, 0});
    ASSERT_TRUE(Draw(Count(1, u"", 0xFFFF), 0x100, 0x101));
    ASSERT_FALSE(Written.empty());
    EXPECT_EQ(Written.back().SerialType, 1);
    EXPECT_EQ(Written.back().End, 0xFFFFu);
    EXPECT_GT(Written.back().Next, 0x100u);

    for (const SerialState& changed : {Count(1, u"B", 0xFFFF), Count(1, u"B", 0xFFF0)}) {
        const size_t writes = Written.size();
        ASSERT_TRUE(Draw(changed, 0x101, 0x102));
        ASSERT_EQ(Written.size(), writes + 1) << "a changed prefix or bound is written first";
        EXPECT_TRUE(Written.back().SameCount(changed));
    }
}

TEST_F(ReservationFixture, NeverMovesTheFileBackWithinOneCount) {
    Reservation.Start(SerialState{1, u"", 0, kTop});
    const SerialState count = Count(1, u"", kTop);
    ASSERT_TRUE(Draw(count, 5000, 5001));
    const uint64_t reserved = Reservation.Durable().Next;
    // The operator types a First far below: the file's StartSN already skips them and stays
    // where it was; one write adds them to the record of what was issued, and only that one.
    const uint64_t writes = Reservation.WriteCount();
    for (uint64_t n = 100; n < 120; ++n) ASSERT_TRUE(Draw(count, n, n + 1));
    Reservation.Stop();
    EXPECT_EQ(Reservation.WriteCount(), writes + 1);
    EXPECT_EQ(Reservation.Durable().Next, reserved);
    EXPECT_EQ(Reservation.DurableIssued().Within(u"", 100, 119)->Count, 20u);
}

TEST_F(ReservationFixture, AFailedEarlierWriteDoesNotEndTheWaitForALaterOne) {
    Reservation.Start(SerialState{1, u"", 0, kTop});
    Allow(0);
    uint64_t first = 0;
    ASSERT_EQ(Reservation.Admit(Count(1, u"", kTop), 0, 1, first),
              SerialReservation::Decision::Wait);
    WaitForArrivals(1);  // the first write is in flight
    // A second count asks while it is: its state is not the one being written.
    uint64_t second = 0;
    ASSERT_EQ(Reservation.Admit(Count(1, u"X", kTop), 0, 1, second),
              SerialReservation::Decision::Wait);
    Fail = true;
    Allow(1);
    EXPECT_EQ(Reservation.Wait(first), SerialReservation::Outcome::Failed);
    WaitForArrivals(2);  // the second request's own attempt, held at the gate
    EXPECT_EQ(Reservation.Result(second), SerialReservation::Outcome::Pending);
    Fail = false;
    Allow(1 << 30);
    EXPECT_EQ(Reservation.Wait(second), SerialReservation::Outcome::Written);
    EXPECT_TRUE(Reservation.Durable().SameCount(Count(1, u"X", kTop)));
}

TEST_F(ReservationFixture, AnUnwritableFileIssuesNothingUntilItCanBeWrittenAgain) {
    Fail = true;
    Reservation.Start(SerialState{1, u"", 1, kTop});
    const SerialState count = Count(1, u"", kTop);
    EXPECT_FALSE(Draw(count, 1, 2));
    EXPECT_FALSE(Draw(count, 1, 2));  // each draw tries again
    EXPECT_EQ(Reservation.WriteCount(), 0u);
    Fail = false;
    EXPECT_TRUE(Draw(count, 1, 2));
}

TEST_F(ReservationFixture, CountingWithoutAStepNeitherWaitsNorReserves) {
    Reservation.Start(SerialState{7, u"", 7, kTop});
    Allow(0);  // a stalled folder does not hold such a number back
    uint64_t ticket = 0;
    EXPECT_EQ(Reservation.Admit(Count(9, u"", kTop), 9, 9, ticket),
              SerialReservation::Decision::Issue);
    Allow(1 << 30);
    Reservation.Stop();
    EXPECT_EQ(Reservation.Durable().Next, 9u);  // the file kept in step
    EXPECT_EQ(Reservation.Durable().SerialType, 9);
}

TEST_F(ReservationFixture, SaturatesAtTheEndsOfTheRange) {
    Reservation.Start(SerialState{1, u"", kTop - 3, kTop});
    ASSERT_TRUE(Draw(Count(1, u"", kTop), kTop - 3, kTop - 2));
    EXPECT_EQ(Reservation.Durable().Next, kTop);
    ASSERT_TRUE(Draw(Count(2, u"", 0), 3, 2));
    EXPECT_EQ(Reservation.Durable().Next, 0u);
}

TEST_F(ReservationFixture, StoppedReservationRefusesAndReleasesWaiters) {
    Reservation.Start(SerialState{1, u"", 0, kTop});
    Allow(0);
    uint64_t ticket = 0;
    ASSERT_EQ(Reservation.Admit(Count(1, u"", kTop), 0, 1, ticket),
              SerialReservation::Decision::Wait);
    WaitForArrivals(1);
    Fail = true;
    Allow(1 << 30);
    Reservation.Stop();
    EXPECT_EQ(Reservation.Result(ticket), SerialReservation::Outcome::Failed);
    EXPECT_EQ(Reservation.Admit(Count(1, u"", kTop), 0, 1, ticket),
              SerialReservation::Decision::Refuse);
}

}  // namespace
}  // namespace kova
