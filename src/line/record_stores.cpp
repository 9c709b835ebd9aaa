#include "line/record_stores.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/utf.h"

namespace kova::line {

namespace {

namespace fs = std::filesystem;

// A read of the CSV back takes this much at a time (some hundreds of records).
constexpr size_t kChunk = 256 * 1024;
// Day files the watermark keeps: a record of the day before may still come after midnight.
constexpr size_t kMarksKept = 3;

uint64_t SizeOf(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : uint64_t(size);
}

bool ReadRange(const fs::path& path, uint64_t from, size_t count, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(std::streamoff(from));
    bytes.resize(count);
    in.read(bytes.data(), std::streamsize(count));
    bytes.resize(size_t(in.gcount()));
    return true;
}

}  // namespace

std::unique_ptr<RecordLog> MakeRecordLog(const RecordStoreSettings& settings) {
    auto log = std::make_unique<RecordLog>();
    const bool csv = !settings.CsvSettingsPath.empty();
    if (csv) {
        log->SetFileStore(
            std::make_unique<CsvStore>(settings.CsvSettingsPath, settings.BeforeCsvBatch));
    }
    if (!settings.Database.empty()) {
        std::optional<fs::path> outbox;
        if (csv) outbox = settings.CsvSettingsPath;
        log->SetTableStore(std::make_unique<DatabaseStore>(settings.Database, outbox), csv);
    }
    return log;
}

fs::path DatabaseStore::MarkFile(const fs::path& settingsPath) {
    return settingsPath.parent_path() / (settingsPath.stem().u16string() + u"-records.mark");
}

DatabaseStore::DatabaseStore(std::u16string connection, std::optional<fs::path> csvSettingsPath)
    : Connection(std::move(connection)) {
    if (!csvSettingsPath) return;
    Csv.emplace(*csvSettingsPath);
    Mark = MarkFile(*csvSettingsPath);
    std::error_code ec;
    if (fs::exists(Mark, ec)) {
        LoadMarks();
        return;
    }
    // The first start of a station that follows its CSV: what the files hold already is
    // older than the table's records, and stays with the files.
    for (const fs::path& file : Csv->DayFiles()) Marks[file.filename().u16string()] = SizeOf(file);
    SaveMarks();
}

void DatabaseStore::LoadMarks() {
    // One line a day file: "<bytes> <file name>".
    std::ifstream in(Mark, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        uint64_t bytes = 0;
        try {
            bytes = std::stoull(line.substr(0, space));
        } catch (...) {
            continue;
        }
        Marks[Utf8ToUtf16(line.substr(space + 1))] = bytes;
    }
}

void DatabaseStore::SaveMarks() {
    while (Marks.size() > kMarksKept) Marks.erase(Marks.begin());
    std::ostringstream text;
    for (const auto& [name, bytes] : Marks) text << bytes << ' ' << Utf16ToUtf8(name) << "\r\n";
    // A whole new file in place of the old: a crash leaves one or the other.
    fs::path temp = Mark;
    temp += u".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text.str();
        if (!out) return;  // kept in memory; this run still knows where it is
    }
    std::error_code ec;
    fs::rename(temp, Mark, ec);
    if (!ec) return;
    // A runtime whose rename keeps an existing file: write in place. A crash mid-way leaves a
    // mark with lines missing, which at worst reads the day files again from their start.
    fs::remove(temp, ec);
    std::ofstream(Mark, std::ios::binary | std::ios::trunc) << text.str();
}

size_t DatabaseStore::Insert(std::span<const DriveRecord> records, std::string& error) {
    if (records.empty()) return 0;
    DbError failure;
    // A database that just did not answer is not waited for again at once.
    if (!Db && std::chrono::steady_clock::now() < RetryAt) {
        error = "line database: " + LastFailure;
        return 0;
    }
    if (!Db) Db = LineDatabase::Open(Connection, failure);
    // Many records a round trip: over a slow network one a round trip falls behind.
    const size_t stored = Db ? Db->InsertRecords(records, failure) : 0;
    if (stored == records.size()) return stored;
    if (failure.Kind == DbError::Kind::Lost || failure.Kind == DbError::Kind::Refused) {
        Db.reset();
        if (failure.NoAnswer)
            RetryAt = std::chrono::steady_clock::now() + LineDatabase::kAnswerWithin;
    }
    LastFailure = failure.Message;
    error = "line database: " + failure.Message;
    return stored;
}

size_t DatabaseStore::Store(std::span<const DriveRecord> records, std::string& error) {
    return Insert(records, error);
}

bool DatabaseStore::CatchUp(const std::function<bool()>& stop, std::string& error) {
    if (!Csv) return true;
    std::u16string oldest = Marks.empty() ? std::u16string() : Marks.begin()->first;
    for (const fs::path& file : Csv->DayFiles()) {
        const std::u16string name = file.filename().u16string();
        if (name < oldest) continue;  // the table had all of it before the watermark moved on
        uint64_t done = Marks.count(name) ? Marks[name] : 0;
        size_t chunk = kChunk;
        for (;;) {
            const uint64_t size = SizeOf(file);
            if (size < done) done = 0;  // replaced: the identities keep a replay harmless
            if (size == done) break;
            std::string bytes;
            const size_t want = size_t(std::min<uint64_t>(size - done, chunk));
            if (!ReadRange(file, done, want, bytes)) {
                error = "cannot read " + Utf16ToUtf8(name);
                return false;
            }
            size_t consumed = 0;
            const std::vector<DriveRecord> records = ReadCsvRecords(bytes, consumed);
            if (consumed == 0) {
                if (want == size - done) break;  // a line still being written
                chunk *= 2;                      // a record longer than the chunk
                continue;
            }
            chunk = kChunk;
            for (size_t at = 0; at < records.size(); at += LineDatabase::kRecordsPerInsert) {
                if (stop()) return true;  // the next start goes on from the watermark
                const std::span<const DriveRecord> batch = std::span(records).subspan(
                    at, std::min(LineDatabase::kRecordsPerInsert, records.size() - at));
                if (Insert(batch, error) != batch.size()) return false;
            }
            done += consumed;
            Marks[name] = done;
            SaveMarks();
            oldest = Marks.begin()->first;
        }
    }
    return true;
}

}  // namespace kova::line
