// List pools: a customer's list of serial texts, imported in one transaction and handed out
// in order as the positions of an ascending pool.
#include <algorithm>

#include "common/utf.h"
#include "line/line_database.h"
#include "line/line_db_support.h"
#include "line/serial_text.h"

namespace kova::line {

using namespace db;

namespace {

// Texts go to the server a batch at a time, each batch one bound parameter of texts joined
// by line feeds (no text holds one) that the SQL splits again: a million texts take a few
// hundred round trips, not a million.
constexpr size_t kTextsPerStatement = 4000;

std::u16string Joined(const std::vector<std::string>& texts, size_t from, size_t to) {
    std::string joined;
    for (size_t i = from; i < to; ++i) {
        if (i > from) joined += '\n';
        joined += texts[i];
    }
    return Utf8ToUtf16(joined);
}

constexpr std::u16string_view kBatchTexts =
    u"unnest(string_to_array(CAST(? AS text), chr(10))) WITH ORDINALITY AS u(s, o)";

// The first text of the batch the line holds already, claimed or in a list: its 1-based
// place in the batch and why.
bool FindTaken(odbc::Statement& st, const std::u16string& batch, Row& row, bool& found,
               odbc::Diagnostic& diag) {
    st.Text(batch);
    return QueryRow(st,
                    u"SELECT u.o, u.s, p.name, s.station, s.pool FROM " +
                        std::u16string(kBatchTexts) +
                        u" LEFT JOIN kova_pool_texts t ON t.serial = u.s"
                        u" LEFT JOIN kova_pools p ON p.id = t.pool_id"
                        u" LEFT JOIN kova_serials s ON s.serial = u.s"
                        u" WHERE t.serial IS NOT NULL OR s.serial IS NOT NULL"
                        u" ORDER BY u.o LIMIT 1",
                    5, row, found, diag);
}

std::string TakenMessage(const Row& row) {
    const std::string text = Quote(row[1].value_or(u""));
    if (row[3]) {
        const std::u16string pool = row[4].value_or(u"");
        return text + " is claimed on the line already (station " + Quote(*row[3]) +
               (pool.empty() ? std::string() : ", pool " + Quote(pool)) + ")";
    }
    return text + " is in the list pool " + Quote(row[2].value_or(u"")) + " already";
}

}  // namespace

bool LineDatabase::CreateListPool(const std::u16string& name, const std::vector<std::string>& texts,
                                  DbError& error, std::optional<size_t>* at) {
    if (at) at->reset();
    if (!Usable(error)) return false;
    if (!CheckName(name, "a pool name", error)) return false;
    if (Schema < 5) {
        error = {Kind::Invalid, "list pools need schema version 5"};
        return false;
    }
    if (texts.empty()) {
        error = {Kind::Invalid, "a list pool must hold at least one text"};
        return false;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        if (std::string problem = ListTextProblem(Utf8ToUtf16(texts[i])); !problem.empty()) {
            error = {Kind::Invalid, std::move(problem)};
            if (at) *at = i;
            return false;
        }
    }
    odbc::Diagnostic diag;
    const auto failed = [&] { return Fail(diag, error, "cannot import the list"); };
    Transaction tx(Connection);
    if (!tx.Begin(diag)) return failed();
    odbc::Statement st(Connection);
    // Imports and pool creations take turns: two lists holding one text cannot both pass.
    if (!st.Execute(kLockPools, diag)) return Fail(diag, error, "cannot lock the pools");
    Row row;
    bool found = false;
    st.Text(name);
    if (!QueryRow(st, u"SELECT id FROM kova_pools WHERE name = ?", 1, row, found, diag)) {
        return failed();
    }
    if (found) {
        error = {Kind::Duplicate, "a pool named " + Quote(name) + " exists already"};
        return false;
    }
    st.Text(name).UInt64(texts.size() - 1);
    if (!QueryRow(st,
                  u"INSERT INTO kova_pools"
                  u" (name, prefix, direction, first_number, last_number, next_number, kind)"
                  u" VALUES (?, '', 1, 0, CAST(? AS numeric), 0, 'list') RETURNING id",
                  1, row, found, diag)) {
        return failed();
    }
    const int64_t poolId = ParseI64(row[0]).value_or(-1);
    for (size_t from = 0; from < texts.size(); from += kTextsPerStatement) {
        const size_t to = std::min(texts.size(), from + kTextsPerStatement);
        const std::u16string batch = Joined(texts, from, to);
        if (!FindTaken(st, batch, row, found, diag)) return failed();
        if (found) {
            if (at) *at = from + static_cast<size_t>(ParseU64(row[0]).value_or(1) - 1);
            error = {Kind::Duplicate, TakenMessage(row)};
            return false;
        }
        st.Int64(poolId).UInt64(from).Text(batch);
        if (!st.Execute(u"INSERT INTO kova_pool_texts (pool_id, position, serial)"
                        u" SELECT ?, CAST(? AS numeric) + u.o - 1, u.s FROM " +
                            std::u16string(kBatchTexts),
                        diag)) {
            return failed();
        }
    }
    if (!tx.Commit(diag)) return failed();
    return true;
}

std::optional<std::vector<std::u16string>> LineDatabase::ListTexts(int64_t poolId, uint64_t first,
                                                                   uint64_t count, DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    std::vector<std::u16string> texts;
    const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    st.Int64(poolId).UInt64(first).UInt64(end);
    const bool ok = FetchRows(
        st,
        u"SELECT serial FROM kova_pool_texts WHERE pool_id = ?"
        u" AND position >= CAST(? AS numeric) AND position < CAST(? AS numeric)"
        u" ORDER BY position",
        1,
        [&](const Row& cells) {
            texts.push_back(cells[0].value_or(u""));
            return true;
        },
        diag);
    if (!ok) {
        Fail(diag, error, "cannot read the list's texts");
        return std::nullopt;
    }
    return texts;
}

}  // namespace kova::line
