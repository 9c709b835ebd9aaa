// The two stores of the drive records, for RecordLog: the daily CSV beside the settings file
// (the file store) and the line database's records table (the table store).
//
// With the CSV on, the CSV is the table's outbox: the table store reads the CSV back from a
// watermark, "<stem>-records.mark" beside the CSV, which names every day file in the folder
// and the byte offset up to which the table holds every record of it. It is rewritten after
// each batch the table took, flushed to the disk before it replaces the old one (a full disk
// leaves the old mark), so records of a station closed or killed while the server was away
// reach the table once it is back, after a restart too. A day file the mark does not name is
// read from its start, whatever its date (a clock set back makes files that sort before the
// others). Without a watermark file (the first start of this version) the table starts at the
// end of the day files that exist; a mark that is there but empty or unreadable does not mean
// "send everything": the table is asked which of each file's records it holds, and only the
// others are sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "line/line_database.h"
#include "line/record_csv.h"
#include "line/record_log.h"

namespace kova::line {

class CsvStore : public RecordSink {
  public:
    // `beforeBatch`: runs on the store's thread before each batch it writes; empty in the
    // product (tests hold it to stand for a slow disk).
    explicit CsvStore(std::filesystem::path settingsPath, std::function<void()> beforeBatch = {})
        : File(std::move(settingsPath)), BeforeBatch(std::move(beforeBatch)) {}
    size_t Store(std::span<const DriveRecord> records, std::string& error) override {
        if (BeforeBatch) BeforeBatch();
        return File.Append(records, error);
    }

  private:
    CsvRecordFile File;
    std::function<void()> BeforeBatch;
};

class DatabaseStore : public RecordSink {
  public:
    // `csvSettingsPath`: the settings file whose daily CSV the table follows; none when the
    // CSV is off (the table then stores from memory only, and a kill loses what is in flight).
    // Its own connection, opened when there is something to store, and again after a loss.
    DatabaseStore(std::u16string connection, std::optional<std::filesystem::path> csvSettingsPath);

    size_t Store(std::span<const DriveRecord> records, std::string& error) override;
    bool CatchUp(const std::function<bool()>& stop, std::string& error) override;

    // "<folder>/<stem>-records.mark" for the settings file.
    static std::filesystem::path MarkFile(const std::filesystem::path& settingsPath);
    // Records sent to the table so far (tests and measurements).
    uint64_t Sent() const { return SentCount; }

  private:
    enum class MarkState { Usable, Legacy, Unusable };
    LineDatabase* Connected(std::string& error);
    void Failed(const DbError& failure, std::string& error);
    // How many of `records`, from the first, the table holds now.
    size_t Insert(std::span<const DriveRecord> records, std::string& error);
    // The records of `records` the table does not hold.
    bool Lacking(std::vector<DriveRecord>& records, std::string& error);
    MarkState LoadMarks();
    void SaveMarks();

    const std::u16string Connection;
    std::unique_ptr<LineDatabase> Db;
    std::chrono::steady_clock::time_point RetryAt;  // no new connection before this
    std::string LastFailure;
    std::optional<CsvRecordFile> Csv;
    std::filesystem::path Mark;
    // Day file name -> bytes of it the table holds.
    std::map<std::u16string, uint64_t> Marks;
    // Day files whose records beyond the mark the table may hold in part (the mark was lost):
    // the table is asked before they are sent.
    std::set<std::u16string> Unsure;
    uint64_t SentCount = 0;
};

// Where a station keeps its records.
struct RecordStoreSettings {
    // The settings file whose folder holds the daily CSV; empty: no CSV.
    std::filesystem::path CsvSettingsPath;
    // The line database's connection string; empty: no table.
    std::u16string Database;
    // See CsvStore.
    std::function<void()> BeforeCsvBatch;
};

// A record writer (not started) with the station's stores: the CSV as its file store, the
// table as its table store, following the CSV when both are on (what the CSV holds reaches
// the table also after a close or a kill while the server was away).
std::unique_ptr<RecordLog> MakeRecordLog(const RecordStoreSettings& settings);

}  // namespace kova::line
