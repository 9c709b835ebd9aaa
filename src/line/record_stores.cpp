#include "line/record_stores.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <span>
#include <system_error>

#include "common/utf.h"
#include "platform/durable_file.h"

namespace kova::line {

namespace {

namespace fs = std::filesystem;

// A read of the CSV back takes this much at a time (some hundreds of records).
constexpr size_t kChunk = 256 * 1024;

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
        if (const auto newest = CsvRecordFile(settings.CsvSettingsPath).NewestTime()) {
            log->SeenUpTo(*newest);
        }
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
    const std::vector<fs::path> files = Csv->DayFiles();
    if (!fs::exists(Mark, ec)) {
        // The first start of a station that follows its CSV: what the files hold already is
        // older than the table's records, and stays with the files.
        for (const fs::path& file : files) Marks[file.filename().u16string()] = SizeOf(file);
        SaveMarks();
        return;
    }
    switch (LoadMarks()) {
        case MarkState::Usable:
            return;
        case MarkState::Legacy: {
            // An older version kept only its newest files and had all of those before them.
            const std::u16string oldest = Marks.begin()->first;
            for (const fs::path& file : files) {
                const std::u16string name = file.filename().u16string();
                if (name < oldest) Marks[name] = SizeOf(file);
            }
            break;
        }
        case MarkState::Unusable:
            // Emptied by a full disk or damaged: the table says what it lacks.
            Marks.clear();
            for (const fs::path& file : files) {
                Marks[file.filename().u16string()] = 0;
                Unsure.insert(file.filename().u16string());
            }
            break;
    }
    SaveMarks();
}

namespace {
constexpr std::string_view kMarkVersion = "kova-records-mark 2";
}  // namespace

DatabaseStore::MarkState DatabaseStore::LoadMarks() {
    // A version line, then one line a day file: "<bytes> <file name>", "<bytes>? <file name>"
    // for a file the table is to be asked about. An older version's has no version line.
    std::ifstream in(Mark, std::ios::binary);
    if (!in) return MarkState::Unusable;
    std::string line;
    bool versioned = false;
    bool first = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first && line == kMarkVersion) {
            versioned = true;
            first = false;
            continue;
        }
        first = false;
        if (line.empty()) continue;
        const size_t space = line.find(' ');
        std::string number = line.substr(0, space);
        const bool unsure = !number.empty() && number.back() == '?';
        if (unsure) number.pop_back();
        uint64_t bytes = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), bytes);
        if (space == std::string::npos || space + 1 == line.size() || number.empty() ||
            ec != std::errc() || end != number.data() + number.size()) {
            Marks.clear();
            Unsure.clear();
            return MarkState::Unusable;
        }
        const std::u16string name = Utf8ToUtf16(line.substr(space + 1));
        Marks[name] = bytes;
        if (unsure) Unsure.insert(name);
    }
    if (versioned) return MarkState::Usable;
    return Marks.empty() ? MarkState::Unusable : MarkState::Legacy;
}

void DatabaseStore::SaveMarks() {
    std::string text = std::string(kMarkVersion) + "\r\n";
    for (const auto& [name, bytes] : Marks) {
        text +=
            std::to_string(bytes) + (Unsure.count(name) ? "? " : " ") + Utf16ToUtf8(name) + "\r\n";
    }
    // A whole new file, on the disk, in place of the old: a crash or a full disk leaves one or
    // the other, never an empty mark.
    fs::path temp = Mark;
    temp += u".new";
    std::error_code ec;
    fs::remove(temp, ec);
    if (WriteNewFileDurably(temp, text) && RenameDurably(temp, Mark)) return;
    fs::remove(temp, ec);  // kept in memory; this run still knows where it is
}

LineDatabase* DatabaseStore::Connected(std::string& error) {
    // A database that just did not answer is not waited for again at once.
    if (!Db && std::chrono::steady_clock::now() < RetryAt) {
        error = "line database: " + LastFailure;
        return nullptr;
    }
    DbError failure;
    if (!Db) Db = LineDatabase::Open(Connection, failure);
    if (!Db) Failed(failure, error);
    return Db.get();
}

void DatabaseStore::Failed(const DbError& failure, std::string& error) {
    if (failure.Kind == DbError::Kind::Lost || failure.Kind == DbError::Kind::Refused) {
        Db.reset();
        if (failure.NoAnswer)
            RetryAt = std::chrono::steady_clock::now() + LineDatabase::kAnswerWithin;
    }
    LastFailure = failure.Message;
    error = "line database: " + failure.Message;
}

size_t DatabaseStore::Insert(std::span<const DriveRecord> records, std::string& error) {
    if (records.empty()) return 0;
    LineDatabase* db = Connected(error);
    if (!db) return 0;
    DbError failure;
    SentCount += records.size();
    // Many records a round trip: over a slow network one a round trip falls behind.
    const size_t stored = db->InsertRecords(records, failure);
    if (stored != records.size()) Failed(failure, error);
    return stored;
}

bool DatabaseStore::Lacking(std::vector<DriveRecord>& records, std::string& error) {
    LineDatabase* db = Connected(error);
    if (!db) return false;
    std::vector<std::u16string> ids;
    ids.reserve(records.size());
    for (const DriveRecord& r : records) ids.push_back(r.RecordId);
    DbError failure;
    const std::optional<std::set<std::u16string>> lacking = db->LackingRecordIds(ids, failure);
    if (!lacking) {
        Failed(failure, error);
        return false;
    }
    std::erase_if(records, [&](const DriveRecord& r) { return lacking->count(r.RecordId) == 0; });
    return true;
}

size_t DatabaseStore::Store(std::span<const DriveRecord> records, std::string& error) {
    return Insert(records, error);
}

bool DatabaseStore::CatchUp(const std::function<bool()>& stop, std::string& error) {
    if (!Csv) return true;
    const std::vector<fs::path> files = Csv->DayFiles();
    // The mark names the files in the folder: one deleted there leaves it.
    std::set<std::u16string> present;
    for (const fs::path& file : files) present.insert(file.filename().u16string());
    if (std::erase_if(Marks, [&](const auto& m) { return present.count(m.first) == 0; }) > 0) {
        std::erase_if(Unsure, [&](const auto& name) { return present.count(name) == 0; });
        SaveMarks();
    }
    // Every day file, whatever its date: one the mark does not name is read from its start.
    for (const fs::path& file : files) {
        const std::u16string name = file.filename().u16string();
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
            std::vector<DriveRecord> records = ReadCsvRecords(bytes, consumed);
            if (consumed == 0) {
                if (want == size - done) break;  // a line still being written
                chunk *= 2;                      // a record longer than the chunk
                continue;
            }
            chunk = kChunk;
            if (Unsure.count(name) && !Lacking(records, error)) return false;
            for (size_t at = 0; at < records.size(); at += LineDatabase::kRecordsPerInsert) {
                if (stop()) return true;  // the next start goes on from the watermark
                const std::span<const DriveRecord> batch = std::span(records).subspan(
                    at, std::min(LineDatabase::kRecordsPerInsert, records.size() - at));
                if (Insert(batch, error) != batch.size()) return false;
            }
            done += consumed;
            Marks[name] = done;
            SaveMarks();
        }
        if (Unsure.erase(name) > 0) SaveMarks();
    }
    return true;
}

}  // namespace kova::line
