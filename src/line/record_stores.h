// The two stores of the drive records, for RecordLog: the daily CSV beside the settings file
// (the file store) and the line database's records table (the table store).
//
// With the CSV on, the CSV is the table's outbox: the table store reads the CSV back from a
// watermark, "<stem>-records.mark" beside the CSV, which names each recent day file and the
// byte offset up to which the table holds every record of it. It is rewritten after each
// batch the table took (no flush: a record stored twice is stored once, by its RecordId), so
// records of a station closed or killed while the server was away reach the table once it is
// back, after a restart too. Without a watermark file (the first start of this version) the
// table starts at the end of the day files that exist.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

  private:
    // How many of `records`, from the first, the table holds now.
    size_t Insert(std::span<const DriveRecord> records, std::string& error);
    void LoadMarks();
    void SaveMarks();

    const std::u16string Connection;
    std::unique_ptr<LineDatabase> Db;
    std::chrono::steady_clock::time_point RetryAt;  // no new connection before this
    std::string LastFailure;
    std::optional<CsvRecordFile> Csv;
    std::filesystem::path Mark;
    // Day file name -> bytes of it the table holds; files older than the oldest are done.
    std::map<std::u16string, uint64_t> Marks;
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
