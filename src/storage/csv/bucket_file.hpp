// A CSV bucket file, appended to through a 4096-byte buffer.
//
// A new file never replaces an existing one: when the name of its second is taken (a second
// initialisation within the same second), the file gets the first free numeric suffix before
// ".csv". Failures carry the file system's text. Not thread-safe: the storage holds its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "brixlib/time_text.hpp"

namespace skelmor::storage {

// "bucket_" + UTC date and time of `time` + ".csv", e.g. bucket_2024_03_01T14_05_09.csv.
std::string BucketFileName(brix::TimePoint time);

class BucketFile {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Creates the file of `time` in `dir` (bucket_<time>.csv, else bucket_<time>_1.csv, _2, ...),
  // read-write, permission bits 0666 before the umask.
  [[nodiscard]] static brix::Result<BucketFile> Create(const std::filesystem::path& dir,
                                                       brix::TimePoint time);
  BucketFile(BucketFile&& other) noexcept;
  BucketFile& operator=(BucketFile&& other) noexcept;
  BucketFile(const BucketFile&) = delete;
  BucketFile& operator=(const BucketFile&) = delete;
  ~BucketFile();

  const std::filesystem::path& Path() const { return path_; }

  // Appends to the buffer; a full buffer goes to the file, and failing that is the error.
  [[nodiscard]] brix::Result<void> Append(std::string_view text);
  // Writes the buffer to the file. Also fails when the file is no longer in any directory (its
  // directory was removed): what is written there is lost.
  [[nodiscard]] brix::Result<void> Flush();
  // Whether the file is no longer in any directory.
  bool Removed() const;
  // Bytes appended so far, buffered ones included.
  std::uint64_t Length() const { return written_ + buffer_.size(); }
  // Cuts what was appended back to `length` (a Length() taken earlier), in the buffer and in
  // the file, so a failed batch leaves no partial record behind.
  void Truncate(std::uint64_t length);

 private:
  BucketFile(int fd, std::filesystem::path path);
  [[nodiscard]] brix::Result<void> writeBuffer();

  int fd_ = -1;
  std::filesystem::path path_;
  std::string buffer_;
  std::uint64_t written_ = 0;  // bytes in the file
};

}  // namespace skelmor::storage
