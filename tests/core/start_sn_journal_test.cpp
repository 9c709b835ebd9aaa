// The StartSN journal: the file always skips the numbers issued, with few writes.
#include "run/start_sn_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "settings/hex_number.h"

namespace kova {
namespace {

struct JournalFixture : ::testing::Test {
    std::mutex Lock;
    std::vector<uint64_t> Written;
    std::atomic<bool> Fail{false};
    StartSNJournal Journal{[this](const std::u16string& value) {
                               if (Fail) return false;
                               std::lock_guard lock(Lock);
                               Written.push_back(ParseHex64OrZero(value));
                               return true;
                           },
                           8};
};

TEST_F(JournalFixture, AscendingFileStaysAheadWithOneWritePerHalfBlock) {
    Journal.Reset(100);
    for (uint64_t n = 100; n < 132; ++n) {
        Journal.OnIssued(n, n + 1, 1);
        // When OnIssued returns, a restart would begin past n.
        ASSERT_GT(Journal.Durable(), n);
    }
    Journal.Stop();
    // 32 numbers with a block of 8 refreshed at half: about one write per 4 numbers.
    EXPECT_LE(Journal.WriteCount(), 9u);
    EXPECT_GE(Journal.Durable(), 132u);
}

TEST_F(JournalFixture, DescendingFileStaysBelowAndStopsAtZero) {
    Journal.Reset(10);
    for (uint64_t n = 10; n >= 1; --n) {
        Journal.OnIssued(n, n - 1, -1);
        ASSERT_LT(Journal.Durable(), n);
    }
    Journal.Stop();
    EXPECT_EQ(Journal.Durable(), 0u);
}

TEST_F(JournalFixture, OperatorMovingTheStartOutsideTheBlockWaitsForANewOne) {
    Journal.Reset(1);
    Journal.OnIssued(1, 2, 1);
    const uint64_t before = Journal.Durable();
    Journal.OnIssued(5000, 5001, 1);  // typed on the form
    EXPECT_GT(Journal.Durable(), 5000u);
    EXPECT_GT(Journal.Durable(), before);
    // Going down from an ascending block: the file must drop below the number.
    Journal.OnIssued(4000, 3999, -1);
    EXPECT_LT(Journal.Durable(), 4000u);
}

TEST_F(JournalFixture, UnwritableFileDoesNotStopIssuing) {
    Fail = true;
    Journal.Reset(1);
    Journal.OnIssued(1, 2, 1);  // returns after the failed attempt
    EXPECT_EQ(Journal.Durable(), 1u);
    EXPECT_EQ(Journal.WriteCount(), 0u);
    Fail = false;
    Journal.OnIssued(2, 3, 1);
    EXPECT_GT(Journal.Durable(), 2u);
}

TEST_F(JournalFixture, CountingWithoutStepKeepsTheFileInStep) {
    Journal.Reset(7);
    Journal.OnIssued(9, 9, 0);
    Journal.Stop();
    EXPECT_EQ(Journal.Durable(), 9u);
}

TEST_F(JournalFixture, SaturatesAtTheTopOfTheRange) {
    constexpr uint64_t kTop = ~uint64_t{0};
    Journal.Reset(kTop - 3);
    Journal.OnIssued(kTop - 3, kTop - 2, 1);
    EXPECT_EQ(Journal.Durable(), kTop);
}

}  // namespace
}  // namespace kova
