/*
 * Creates a CSV file named after a UTC second and appends text to it through a memory buffer. Text
 * collects in buffer_ until it reaches kBufferSize or Flush is called; writeBuffer then puts it at
 * offset written_, whatever the descriptor's own position. written_ plus the buffer's size is the
 * logical length, which Truncate can cut back on either side of that border. The object owns its
 * descriptor, and -1 marks one that has been moved away.
 */
#include "storage/csv/bucket_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace skelmor::storage {
namespace {

// Files of one second tried before giving up.
constexpr int kMaxSuffix = 10000;

std::string errnoText(int error) { return std::generic_category().message(error); }

}  // namespace

std::string BucketFileName(brix::TimePoint time) {
  using namespace std::chrono;
  // Rounds down, also before 1970, so the time of day below is never negative.
  const auto second = floor<seconds>(time);
  const auto day = floor<days>(second);
  const year_month_day date(day);
  const hh_mm_ss clock(second - day);
  return fmt::format("bucket_{:04}_{:02}_{:02}T{:02}_{:02}_{:02}.csv",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

brix::Result<BucketFile> BucketFile::Create(const std::filesystem::path& dir,
                                            brix::TimePoint time) {
  const std::string name = BucketFileName(time);
  // Drops the four characters of ".csv" so that the suffix goes before the extension.
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
  for (int suffix = 0; suffix < kMaxSuffix; ++suffix) {
    std::filesystem::path path =
        dir / (suffix == 0 ? name : fmt::format("{}_{}.csv", stem, suffix));
    // O_EXCL makes the test for a taken name and the creation one step, so an existing file is
    // never opened. Only EEXIST leads to the next suffix.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return BucketFile(fd, std::move(path));
    if (errno != EEXIST) return brix::Fail("open {}: {}", path.string(), errnoText(errno));
  }
  return brix::Fail("open {}: every name of that second is taken", (dir / name).string());
}

BucketFile::BucketFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
  buffer_.reserve(kBufferSize);
}

BucketFile::BucketFile(BucketFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      written_(other.written_) {}

BucketFile& BucketFile::operator=(BucketFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    written_ = other.written_;
  }
  return *this;
}

BucketFile::~BucketFile() {
  if (fd_ >= 0) ::close(fd_);
}

brix::Result<void> BucketFile::writeBuffer() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                         static_cast<off_t>(written_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO is reported for it.
      const int error = n < 0 ? errno : EIO;
      // Counts the part that got out and drops it from the buffer, so a retry neither repeats nor
      // skips bytes. With 1000 of 4096 bytes written, 3096 stay buffered and Length() is
      // unchanged.
      written_ += done;
      buffer_.erase(0, done);
      return brix::Fail("write {}: {}", path_.string(), errnoText(error));
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += done;
  buffer_.clear();
  return {};
}

brix::Result<void> BucketFile::Append(std::string_view text) {
  buffer_ += text;
  if (buffer_.size() < kBufferSize) return {};
  return writeBuffer();
}

brix::Result<void> BucketFile::Flush() {
  if (auto written = writeBuffer(); !written) return written;
  // Writes to an unlinked file still succeed, so only the link count shows the loss.
  if (Removed()) return brix::Fail("bucket file {} was removed", path_.string());
  return {};
}

bool BucketFile::Removed() const {
  struct stat info {};
  return ::fstat(fd_, &info) == 0 && info.st_nlink == 0;
}

void BucketFile::Truncate(std::uint64_t length) {
  // The cut lies in the buffer: with written_ 4096 and length 4300, 204 buffered bytes stay. A
  // length beyond Length() would pad with zero bytes.
  if (length >= written_) {
    buffer_.resize(length - written_);
    return;
  }
  buffer_.clear();
  written_ = length;
  // Should the file refuse to shrink, the next write (at offset `length`) still overwrites the
  // partial record; only a tail of it could remain.
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return;
}

}  // namespace skelmor::storage
