/*
 * Turns batches of points into records of one bucket file at a time. `openBucket` is the single
 * way to a file: initialisation calls it, and so does a write that finds none open. It expects
 * `mu` to be held already; the mutex is not recursive, so `openBucket` must not lock it again.
 */
#include "storage/csv/csv_storage.hpp"

#include "brixlib/log.hpp"

namespace skelmor::storage {

std::unique_ptr<CsvStorage> NewCsvStorage(std::string_view storagePath, CsvStorage::Clock now) {
  return std::make_unique<CsvStorage>(std::string(storagePath), std::move(now));
}

CsvStorage::CsvStorage(std::string path, Clock clock)
    : storagePath(std::move(path)), now_(std::move(clock)) {}

brix::Result<void> CsvStorage::openBucket() {
  if (bucketFile) {
    (void)bucketFile->Flush();
    // The old file goes before the new one is created, so a failed creation leaves no file open
    // and the next write tries again.
    bucketFile.reset();
  }
  auto created = BucketFile::Create(storagePath, now_());
  if (!created) {
    brix::log::Error("<csv-store>. Can't create bucket file {}", created.error());
    return std::unexpected(created.error());
  }
  bucketFile.emplace(std::move(*created));
  record_.clear();
  AppendCsvRecord(record_, headers);
  return bucketFile->Append(record_);
}

brix::Result<void> CsvStorage::InitDefaultBuckets() {
  std::lock_guard lock(mu);
  return openBucket();
}

void CsvStorage::InitSimpleBuckets() {
  if (auto opened = InitDefaultBuckets(); !opened) {
    brix::log::Error("<csv-store> InitSimpleBuckets err: {}", opened.error());
  }
}

brix::Result<void> CsvStorage::WriteDataPoints(const PointBatch& batch) {
  std::lock_guard lock(mu);
  if (!bucketFile) {
    if (auto opened = openBucket(); !opened) return opened;
  }
  // Taken after any header row was appended, so cutting back to this length keeps the header. If
  // the third of five points fails, the first two records go too.
  const std::uint64_t start = bucketFile->Length();
  std::optional<brix::Error> failure;
  for (const Point& point : batch.Points) {
    record_.clear();
    AppendCsvRecord(record_, CsvColumns(point));
    if (auto appended = bucketFile->Append(record_); !appended) {
      brix::log::Error("<csv-store> writing record err: {}", appended.error());
      failure = appended.error();
      break;
    }
  }
  brix::log::Trace("<csv-store> writing to csv");
  if (!failure) {
    auto flushed = bucketFile->Flush();
    if (flushed) return {};
    failure = flushed.error();
  }
  // Nothing of the batch stays, so that writing it again does not repeat records; a file that
  // left its directory is given up for a new one at the next write.
  bucketFile->Truncate(start);
  if (bucketFile->Removed()) bucketFile.reset();
  return std::unexpected(*failure);
}

void CsvStorage::Close() {
  std::lock_guard lock(mu);
  if (!bucketFile) return;
  (void)bucketFile->Flush();
  bucketFile.reset();
}

brix::Result<void> CsvStorage::InitDB(std::string_view) { return {}; }

}  // namespace skelmor::storage
