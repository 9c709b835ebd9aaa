// List pools against the real server: a customer's list handed out as the positions of an
// ascending pool, a claim that must carry the list's text, and an import that changes
// nothing unless every text is new to the line.
#include <gtest/gtest.h>

#include <thread>

#include "line/line_database.h"
#include "line_test_db.h"

namespace kova::line::test {
namespace {

using Kind = enum DbError::Kind;

// A failed open is recorded here but still returns null, since EXPECT_TRUE does not end the
// function. Callers must test the result before using it.
std::unique_ptr<LineDatabase> OpenOk(const std::u16string& connection) {
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    EXPECT_TRUE(db) << error.Message;
    return db;
}

// Texts no other test uses: every list's texts are unique on the whole line.
std::vector<std::string> FreshTexts(size_t count) {
    // The stem is cut to nine characters at most, and the suffix starts at 1000 so that it stays
    // four digits wide up to 9000 texts (1000 to 9999). No text is then longer than 14 characters.
    const std::string stem = UniqueName("L").substr(2, 9);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(stem + "-" + std::to_string(1000 + i));
    return texts;
}

TEST(ListPools, AListIsHandedOutAsPositionsWithItsOwnTexts) {
    KOVA_REQUIRE_LINE_DB(base);
    // A schema of its own: a range pool with an empty prefix must not clash with the list.
    ScratchSchema schema(base);
    auto db = OpenOk(schema.Connection);
    ASSERT_TRUE(db);
    DbError error;
    const std::vector<std::string> texts = FreshTexts(10);
    ASSERT_TRUE(db->CreateListPool(u"customer", texts, error)) << error.Message;
    auto pool = db->GetPool(u"customer", error);
    ASSERT_TRUE(pool) << error.Message;
    EXPECT_EQ(pool->Kind, PoolKind::List);
    EXPECT_EQ(pool->Prefix, u"");
    EXPECT_EQ(pool->Direction, 1);
    EXPECT_EQ(pool->First, 0u);
    // Last is inclusive: ten texts take positions 0 to 9.
    EXPECT_EQ(pool->Last, 9u);
    EXPECT_EQ(pool->NextText, U(texts[0]));
    // Numbers 0 to 9 behind no prefix belong to the list only.
    ASSERT_TRUE(db->CreatePool(u"counting", u"", 1, 0, 20, error)) << error.Message;
    auto pools = db->ListPools(error);
    ASSERT_TRUE(pools) << error.Message;
    ASSERT_EQ(pools->size(), 2u);
    // The counting pool was created second but is expected first, so these indexes rest on the
    // order ListPools returns, not on the order of creation.
    EXPECT_EQ((*pools)[0].Kind, PoolKind::Range);
    EXPECT_EQ((*pools)[1].Kind, PoolKind::List);

    // S1 now holds positions 0 to 3. The claims below depend on exactly this block.
    const auto block = db->Reserve(u"customer", u"S1", 4, error);
    ASSERT_TRUE(block) << error.Message;
    EXPECT_EQ(block->First, 0u);
    EXPECT_EQ(block->Count, 4u);
    EXPECT_EQ(db->ListTexts(block->PoolId, 0, 4, error),
              (std::vector<std::u16string>{U(texts[0]), U(texts[1]), U(texts[2]), U(texts[3])}));
    // Asking past the end is no error: 64 texts from position 8 yield just the two that remain.
    // Reading texts needs no reservation either, as 8 and 9 are not reserved yet.
    EXPECT_EQ(db->ListTexts(block->PoolId, 8, 64, error),
              (std::vector<std::u16string>{U(texts[8]), U(texts[9])}));

    // Says is a part of the expected message. Where it is empty it matches whatever the message
    // holds, so those rows rest on Expected alone.
    struct Claim {
        const char* What;
        std::string Text;
        uint64_t Number;
        Kind Expected;
        const char* Says;
    };
    // The rows run in order against one pool. The two refused claims at 1 must leave that number
    // open, because a later row claims it with its right text. Position 5 has the right text but
    // lies outside S1's block of 0 to 3, so the refusal there is about the reservation, not the
    // text.
    const Claim claims[] = {
        {"the list's text at its number", texts[0], 0, Kind::None, ""},
        {"a text of its own", "MADE-UP-1", 1, Kind::Invalid, "is not the list's text at 1"},
        {"the list's text of another number in the block", texts[2], 1, Kind::Invalid,
         "is not the list's text at 1"},
        {"the list's text, past the list's end", "MADE-UP-2", 10, Kind::Invalid,
         "in none of station"},
        {"the list's text, not reserved by the station", texts[5], 5, Kind::Invalid,
         "in none of station"},
        {"the list's text at its number, again", texts[1], 1, Kind::None, ""},
        {"a text the counting pool spells, at its number", "0000000000000002", 2, Kind::Invalid,
         "is not the list's text at 2"},
    };
    for (const Claim& c : claims) {
        SCOPED_TRACE(c.What);
        // A new error for each row keeps one row's failure from showing up in the next row's check
        // for Kind::None.
        DbError claimError;
        EXPECT_EQ(db->ClaimSerial(U(c.Text), u"customer", u"S1", claimError, c.Number),
                  c.Expected == Kind::None);
        EXPECT_EQ(claimError.Kind, c.Expected);
        EXPECT_NE(claimError.Message.find(c.Says), std::string::npos) << claimError.Message;
    }
    EXPECT_EQ(schema.Raw.Rows(
                  U("SELECT serial, number FROM " + schema.Name + ".kova_serials ORDER BY number")),
              (std::vector<std::vector<std::string>>{{texts[0], "0"}, {texts[1], "1"}}));

    // Given back, the numbers and their texts come next, as for a counting pool.
    ASSERT_TRUE(db->GiveBack(u"customer", u"S1", {1, 3}, error)) << error.Message;
    pool = db->GetPool(u"customer", error);
    ASSERT_TRUE(pool) << error.Message;
    EXPECT_EQ(pool->Next, 1u);
    EXPECT_EQ(pool->NextText, U(texts[1]));
    // The run given back, 1 to 3, is handed out by itself: a request for 64 gets 3 numbers and is
    // not joined with the untouched ones from 4 on. The next request gets those, 4 to 9, which
    // makes 6.
    const auto again = db->Reserve(u"customer", u"S2", 64, error);
    ASSERT_TRUE(again) << error.Message;
    EXPECT_EQ(again->First, 1u);
    EXPECT_EQ(again->Count, 3u);
    ASSERT_TRUE(db->ClaimSerial(U(texts[1]), u"customer", u"S2", error, 1)) << error.Message;
    const auto rest = db->Reserve(u"customer", u"S2", 64, error);
    ASSERT_TRUE(rest) << error.Message;
    EXPECT_EQ(rest->First, 4u);
    EXPECT_EQ(rest->Count, 6u);
    // With 0 still out to S1 and 1 to 9 out to S2, even a single number is refused. The pool
    // counts as used up although only two of its texts are claimed.
    EXPECT_FALSE(db->Reserve(u"customer", u"S2", 1, error));
    EXPECT_EQ(error.Kind, Kind::PoolFull);
    pool = db->GetPool(u"customer", error);
    ASSERT_TRUE(pool) << error.Message;
    EXPECT_TRUE(pool->UsedUp);
    EXPECT_EQ(pool->NextText, u"");

    // Deleted, the list's texts go with it; those claimed stay claimed.
    ASSERT_TRUE(db->DeletePool(u"customer", error)) << error.Message;
    EXPECT_EQ(schema.Raw.Rows(U("SELECT count(*) FROM " + schema.Name + ".kova_pool_texts")),
              (std::vector<std::vector<std::string>>{{"0"}}));
    EXPECT_EQ(schema.Raw.Rows(U("SELECT count(*) FROM " + schema.Name + ".kova_serials")),
              (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST(ListPools, AnImportWithATextTheLineHasChangesNothing) {
    KOVA_REQUIRE_LINE_DB(base);
    ScratchSchema schema(base);
    auto db = OpenOk(schema.Connection);
    ASSERT_TRUE(db);
    DbError error;
    const std::vector<std::string> listed = FreshTexts(3);
    ASSERT_TRUE(db->CreateListPool(u"first", listed, error)) << error.Message;
    // Claimed with an empty pool name, so the message expected for this text below names a station
    // but no pool.
    ASSERT_TRUE(db->ClaimSerial(u"AUTO-DRAWN", u"", u"S1", error)) << error.Message;
    ASSERT_TRUE(db->CreatePool(u"range", u"R", 1, 0x10, 0x20, error)) << error.Message;
    ASSERT_TRUE(db->Reserve(u"range", u"S2", 1, error)) << error.Message;
    // The number is written in hex behind the prefix: 0x10 becomes "10", padded with zeros to 16
    // characters in all. S2 can claim it because the reservation just above starts at 0x10.
    ASSERT_TRUE(db->ClaimSerial(u"R000000000000010", u"range", u"S2", error, 0x10));
    // A big list: the text the line has lies in a later batch than the first.
    std::vector<std::string> big = FreshTexts(9000);
    // At is the zero-based index, within Texts, of the text the import must report.
    struct Case {
        const char* What;
        std::vector<std::string> Texts;
        size_t At;
        const char* Says;
    };
    std::vector<Case> cases = {
        {"in another list",
         {"NEW-1", listed[1], "NEW-2"},
         1,
         "is in the list pool \"first\" already"},
        {"drawn by Auto",
         {"NEW-1", "NEW-2", "AUTO-DRAWN"},
         2,
         "\"AUTO-DRAWN\" is claimed on the line already (station \"S1\")"},
        {"claimed from a counting pool",
         {"R000000000000010"},
         0,
         "is claimed on the line already (station \"S2\", pool \"range\")"},
        {"in another list, deep in a long one", big, 8500, "is in the list pool \"first\""},
    };
    // The clashes go into the case's own copy, so big itself stays free of them and can be
    // imported at the end. Of the two clashes, the one at 8500 must be reported, being earlier
    // than the one at 8700, though they are of different sorts. This needs the long list to stay
    // the last case.
    cases.back().Texts[8500] = listed[0];
    cases.back().Texts[8700] = "AUTO-DRAWN";
    const auto count = [&](const char* table) {
        return schema.Raw.Rows(U("SELECT count(*) FROM " + schema.Name + "." + table));
    };
    // Both counts are taken once, after the setup, and must hold through all the cases. Batches
    // stored before the clash at 8500 was met would show up here if they were not undone.
    const auto textsBefore = count("kova_pool_texts");
    const auto poolsBefore = count("kova_pools");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::optional<size_t> at;
        // The cases share the name "second". Had a refused import left its pool behind, the next
        // one would fail on the name instead of on its text.
        EXPECT_FALSE(db->CreateListPool(u"second", c.Texts, error, &at));
        EXPECT_EQ(error.Kind, Kind::Duplicate);
        EXPECT_EQ(at, c.At);
        EXPECT_NE(error.Message.find(c.Says), std::string::npos) << error.Message;
        EXPECT_EQ(count("kova_pool_texts"), textsBefore);
        EXPECT_EQ(count("kova_pools"), poolsBefore);
    }
    // The name of a pool of either kind is taken.
    for (const char16_t* name : {u"first", u"range"}) {
        // A taken name gives the same error kind as a taken text. The position tells them apart:
        // it stays empty when no text is to blame.
        std::optional<size_t> at;
        EXPECT_FALSE(db->CreateListPool(name, {"NEW-3"}, error, &at));
        EXPECT_EQ(error.Kind, Kind::Duplicate);
        EXPECT_FALSE(at);
    }
    EXPECT_FALSE(db->CreatePool(u"first", u"F", 1, 0, 1, error));
    EXPECT_EQ(error.Kind, Kind::Duplicate);
    // The same list, whole and new, is taken.
    big[8500] = "NEW-8500";
    ASSERT_TRUE(db->CreateListPool(u"second", big, error)) << error.Message;
    EXPECT_EQ(count("kova_pool_texts"),
              (std::vector<std::vector<std::string>>{{std::to_string(3 + big.size())}}));
    const auto pool = db->GetPool(u"second", error);
    ASSERT_TRUE(pool) << error.Message;
    // The replaced text is read back between its neighbours, which shows that positions run on
    // unbroken deep into a long list.
    EXPECT_EQ(db->ListTexts(pool->Id, 8499, 3, error),
              (std::vector<std::u16string>{U(big[8499]), u"NEW-8500", U(big[8501])}));
}

// Two engineers import lists that share a text at the same moment: one list gets it.
TEST(ListPools, TwoImportsHoldingOneTextCannotBothPass) {
    KOVA_REQUIRE_LINE_DB(base);
    ScratchSchema schema(base);
    // Whether the imports really overlap is a matter of timing, so the race is run five times,
    // with pool names of its own in each round so that only the shared text can clash.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> lists[2] = {FreshTexts(3000), FreshTexts(3000)};
        // The shared text is second in one list and last in the other, so the imports come to it
        // at very different points of their work.
        lists[1][2999] = lists[0][1];
        bool passed[2] = {false, false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // The index is copied because the loop goes on changing it. The rest is captured by
            // reference, which holds because the threads are joined within the round. Each thread
            // opens its own connection and writes just its own element of passed, so no lock is
            // needed.
            threads.emplace_back([&, i] {
                auto db = OpenOk(schema.Connection);
                DbError error;
                passed[i] = db && db->CreateListPool(
                                      U("race-" + std::to_string(round) + "-" + std::to_string(i)),
                                      lists[i], error);
            });
        }
        for (auto& t : threads) t.join();
        // Exactly one import must pass. Both failing, for instance because a connection did not
        // open, fails the test just as both passing does.
        EXPECT_NE(passed[0], passed[1]);
    }
}

}  // namespace
}  // namespace kova::line::test
