#include "run/serial_number.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "settings/hex_number.h"

namespace kova {
namespace {

std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

struct Generator {
    explicit Generator(uint64_t seed = 1234) : random(seed) {}

    SettingsRecord record;
    std::mutex lock;
    AutoSerialSource random;
    std::vector<std::u16string> persisted;  // StartSN after each step the admit let through

    std::u16string Next() {
        return GenerateSerialNumber(record, lock, random, [this](uint64_t, uint64_t next) {
            persisted.push_back(FormatHex64(next, 16));
            return true;
        });
    }
};

TEST(SerialNumber, SchemesAndBounds) {
    struct Case {
        const char* name;
        int32_t type;
        std::u16string_view prefix, start, end;
        std::vector<std::u16string_view> issued;  // one call each; "" = used up
        std::u16string_view startAfter;
    };
    const std::u16string_view p13 = u"ABCDEFGHIJKLM";
    const std::u16string_view p16 = u"ABCDEFGHIJKLMNOP";
    const Case cases[] = {
        {"fixed", 0, u"SN", u"5", u"6", {u"SN00000000000000", u"SN00000000000000"}, u"5"},
        {"fixed, empty prefix", 0, u"", u"", u"", {u"0000000000000000"}, u""},
        {"fixed, full prefix", 0, p16, u"", u"", {p16}, u""},
        {"not set", 4, u"SN", u"5", u"6", {u"                "}, u"5"},
        {"ascending to the bound",
         1,
         u"SN",
         u"000000000000000A",
         u"000000000000000B",
         {u"SN0000000000000A", u"SN0000000000000B", u""},
         u"000000000000000C"},
        {"ascending, one-digit start",
         1,
         u"",
         u"5",
         u"F",
         {u"0000000000000005"},
         u"0000000000000006"},
        {"ascending, start above end",
         1,
         u"SN",
         u"0000000000000010",
         u"000000000000000F",
         {u""},
         u"0000000000000010"},
        {"ascending at the top",
         1,
         u"",
         u"FFFFFFFFFFFFFFFF",
         u"FFFFFFFFFFFFFFFF",
         {u""},
         u"FFFFFFFFFFFFFFFF"},
        {"ascending, 16 digits just fit",
         1,
         u"",
         u"FFFFFFFFFFFFFFFE",
         u"FFFFFFFFFFFFFFFF",
         {u"FFFFFFFFFFFFFFFE", u""},
         u"FFFFFFFFFFFFFFFF"},
        {"ascending, garbage start reads as 0",
         1,
         u"S",
         u"xyz",
         u"1",
         {u"S000000000000000"},
         u"0000000000000001"},
        {"reduced down to zero",
         2,
         u"",
         u"0000000000000002",
         u"0000000000000000",
         {u"0000000000000002", u"0000000000000001", u""},
         u"0000000000000000"},
        {"reduced below end",
         2,
         u"SN",
         u"0000000000000001",
         u"FFFFFFFFFFFFFFFF",
         {u""},
         u"0000000000000001"},
        {"reduced from the top",
         2,
         u"",
         u"FFFFFFFFFFFFFFFF",
         u"FFFFFFFFFFFFFFFF",
         {u"FFFFFFFFFFFFFFFF", u""},
         u"FFFFFFFFFFFFFFFE"},
        {"reduced from the top with a prefix",
         2,
         u"S",
         u"FFFFFFFFFFFFFFFF",
         u"FFFFFFFFFFFFFFFF",
         {u""},
         u"FFFFFFFFFFFFFFFF"},
        {"full prefix leaves no room", 1, p16, u"0", u"F", {u""}, u"0"},
        {"full prefix, reduced", 2, p16, u"5", u"0", {u""}, u"5"},
        {"digits do not fit", 1, p13, u"0000000000001000", u"FFFF", {u""}, u"0000000000001000"},
        {"digits just fit",
         1,
         p13,
         u"0000000000000FFF",
         u"FFFF",
         {u"ABCDEFGHIJKLMFFF"},
         u"0000000000001000"},
        // A type outside the list is no scheme: no number, nothing stepped.
        {"type outside the list gives none", 7, u"SN", u"1f", u"0", {u""}, u"1f"},
        {"negative type gives none", -1, u"", u"3", u"0", {u""}, u"3"},
        {"prefix over 16 units", 0, u"ABCDEFGHIJKLMNOPQ", u"1", u"2", {u""}, u"1"},
        {"prefix over 16 units, counting", 1, u"ABCDEFGHIJKLMNOPQ", u"1", u"2", {u""}, u"1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Generator g;
        g.record.SerialType = c.type;
        g.record.SerialNumber = c.prefix;
        g.record.StartSN = c.start;
        g.record.EndSN = c.end;
        std::vector<std::u16string> expectedPersisted;
        for (const std::u16string_view expected : c.issued) {
            const std::u16string before = g.record.StartSN;
            const std::u16string text = g.Next();
            EXPECT_EQ(Narrow(text), Narrow(expected));
            if (expected.empty()) {
                EXPECT_EQ(g.record.StartSN, before);  // used up: nothing changes
            } else {
                EXPECT_EQ(text.size(), 16u);
                if (c.type != kSerialFixed && c.type != kSerialNotSet) {
                    expectedPersisted.push_back(g.record.StartSN);
                }
            }
        }
        EXPECT_EQ(Narrow(g.record.StartSN), Narrow(c.startAfter));
        EXPECT_EQ(g.persisted, expectedPersisted);
    }
}

TEST(SerialNumber, AdmitDecidesUnderTheLockBeforeAnythingChanges) {
    struct Case {
        const char* name;
        int32_t type;
        uint64_t issued, next;
    };
    const Case cases[] = {
        {"ascending", kSerialAscending, 1, 2},
        {"reduced", kSerialReduced, 1, 0},
    };
    for (const Case& c : cases) {
        for (const bool admitted : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (admitted ? ", admitted" : ", held"));
            SettingsRecord record;
            record.SerialType = c.type;
            record.StartSN = u"1";
            record.EndSN = u"0";
            if (c.type == kSerialAscending) record.EndSN = u"F";
            std::mutex lock;
            AutoSerialSource random(1);
            bool held = false;
            bool lockedDuringAdmit = false;
            const std::u16string text = GenerateSerialNumber(
                record, lock, random,
                [&](uint64_t issued, uint64_t next) {
                    EXPECT_EQ(issued, c.issued);
                    EXPECT_EQ(next, c.next);
                    EXPECT_EQ(record.StartSN, u"1");  // not stepped yet
                    // No other thread may draw while the admit decides.
                    lockedDuringAdmit = !std::async(std::launch::async, [&] {
                                             const bool got = lock.try_lock();
                                             if (got) lock.unlock();
                                             return got;
                                         }).get();
                    return admitted;
                },
                &held);
            EXPECT_TRUE(lockedDuringAdmit);
            EXPECT_EQ(held, !admitted);
            if (admitted) {
                EXPECT_EQ(Narrow(text), "0000000000000001");
                EXPECT_EQ(record.StartSN, FormatHex64(c.next, 16));
            } else {
                EXPECT_TRUE(text.empty());
                EXPECT_EQ(record.StartSN, u"1");  // a held draw changes nothing
            }
            EXPECT_TRUE(lock.try_lock());  // released afterwards
            lock.unlock();
        }
    }
}

TEST(SerialNumber, UsedUpIsNotHeldAndNeverAsksTheAdmit) {
    SettingsRecord record;
    record.SerialType = kSerialAscending;
    record.StartSN = u"10";
    record.EndSN = u"F";
    std::mutex lock;
    AutoSerialSource random(1);
    bool held = false;
    bool asked = false;
    EXPECT_TRUE(GenerateSerialNumber(
                    record, lock, random, [&](uint64_t, uint64_t) { return asked = true; }, &held)
                    .empty());
    EXPECT_FALSE(asked);
    EXPECT_FALSE(held);
}

TEST(SerialNumber, ConcurrentAscendingNumbersNeverRepeat) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 400;
    SettingsRecord record;
    record.SerialType = kSerialAscending;
    record.SerialNumber = u"KV";
    record.StartSN = u"0000000000000100";
    record.EndSN = u"FFFFFFFFFFFFFFFF";
    std::mutex lock;
    AutoSerialSource random(7);
    std::vector<std::u16string> persisted;  // guarded by `lock`: the admit runs inside it

    std::vector<std::vector<std::u16string>> issued(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                issued[t].push_back(
                    GenerateSerialNumber(record, lock, random, [&](uint64_t, uint64_t next) {
                        persisted.push_back(FormatHex64(next, 16));
                        return true;
                    }));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::u16string> all;
    for (const auto& list : issued) {
        for (const auto& text : list) {
            EXPECT_EQ(text.size(), 16u);
            all.insert(text);
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(Narrow(*all.begin()), "KV00000000000100");
    EXPECT_EQ(Narrow(*all.rbegin()),
              Narrow(u"KV" + FormatHex64(0x100 + kThreads * kPerThread - 1, 14)));
    EXPECT_EQ(Narrow(record.StartSN), Narrow(FormatHex64(0x100 + kThreads * kPerThread, 16)));
    // The saved values arrive in the order of issue, so the last one saved is the newest.
    ASSERT_EQ(persisted.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_TRUE(std::is_sorted(persisted.begin(), persisted.end()));
    EXPECT_EQ(persisted.back(), record.StartSN);
}

TEST(AutoSerial, FirstDrawIsTheLeastSignificantByte) {
    // Two sources with one seed draw the same values: replay the eight draws by hand.
    for (const uint64_t seed : {1ull, 42ull, 0xC0FFEEull}) {
        SCOPED_TRACE(seed);
        AutoSerialSource replay(seed);
        uint64_t expected = 0;
        for (int i = 0; i < 8; ++i) {
            const uint16_t draw = replay.Draw();
            EXPECT_LT(draw, 32768);
            expected |= static_cast<uint64_t>(draw & 0xFF) << (8 * i);
        }
        const std::u16string digits = FormatHex64(expected, 16);
        for (const std::u16string_view prefix :
             {u"", u"SN", u"ABCDEFGHIJKLMNO", u"ABCDEFGHIJKLMNOP"}) {
            SCOPED_TRACE(Narrow(prefix));
            Generator g(seed);
            g.record.SerialType = kSerialAuto;
            g.record.SerialNumber = prefix;
            g.record.StartSN = u"5";
            EXPECT_EQ(Narrow(g.Next()),
                      Narrow(std::u16string(prefix) + digits.substr(0, 16 - prefix.size())));
            EXPECT_EQ(g.record.StartSN, u"5");
            EXPECT_TRUE(g.persisted.empty());
        }
    }
}

TEST(AutoSerial, SourcesSeededDifferentlyDiffer) {
    AutoSerialSource a(1), b(2);
    EXPECT_NE(a.DrawNumber(), b.DrawNumber());
    // Without a seed every source (every program start) begins somewhere else.
    AutoSerialSource c, d;
    EXPECT_NE(c.DrawNumber(), d.DrawNumber());
}

TEST(AutoSerial, ThreadsSharingOneSourceNeverRepeatEachOther) {
    AutoSerialSource source;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    std::vector<std::vector<uint64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(source.DrawNumber());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint64_t> all;
    for (const auto& list : drawn) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace kova
