// The CSV storage: every written point becomes one record of a CSV bucket file in a directory
// (columns and encoding in csv_format.hpp). No retention policies, no queries (not a
// QueryStorage); each initialisation starts a new file and leaves earlier ones as they are.
//
// Writing is all or nothing per batch: the records of a batch are flushed to the file at its
// end, and a failed write or flush (a full disk, a removed directory) cuts the file back to
// where the batch began and is returned, so the process's retries and state apply. Without an
// open bucket file (no database initialisation configured, or after Close or a removed file)
// the next write opens one. Thread-safe: `mu` guards the file.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "brixlib/time_text.hpp"
#include "storage/csv/bucket_file.hpp"
#include "storage/csv/csv_format.hpp"
#include "storage/data_storage.hpp"

namespace skelmor::storage {

class CsvStorage final : public DataStorage {
 public:
  using Clock = std::function<brix::TimePoint()>;
  // `now` names the bucket files.
  CsvStorage(std::string storagePath, Clock now);

  // Opens a new bucket file and writes the header row into its buffer; a file that cannot be
  // created is logged and returned, and the storage has no file until the next success.
  [[nodiscard]] brix::Result<void> InitDefaultBuckets() override;
  // InitDefaultBuckets with its failure logged.
  void InitSimpleBuckets() override;
  // Appends one record per point and flushes.
  [[nodiscard]] brix::Result<void> WriteDataPoints(const PointBatch& batch) override;
  // Flushes buffered records and closes the file.
  void Close() override;

  // Nothing to create: success.
  [[nodiscard]] brix::Result<void> InitDB(std::string_view) override;

 private:
  // Closes the current file and opens a new one with its header row; called with mu held.
  [[nodiscard]] brix::Result<void> openBucket();

  const std::string storagePath;
  const std::array<std::string_view, kCsvHeaders.size()> headers = kCsvHeaders;
  const Clock now_;

  std::mutex mu;
  std::optional<BucketFile> bucketFile;  // guarded by mu
  std::string record_;                   // guarded by mu; reused between points
};

// The storage of directory `storagePath`, without an open file.
[[nodiscard]] std::unique_ptr<CsvStorage> NewCsvStorage(
    std::string_view storagePath,
    CsvStorage::Clock now = [] { return std::chrono::system_clock::now(); });

}  // namespace skelmor::storage
