/*
 * Appends log lines to a file that is opened at the first write, keeping a running size so that
 * the limit can be checked without asking the file system. A line that would push the file past
 * the limit first causes a rotation: close, rename to a time-stamped name, prune old backups,
 * reopen the path. While fd_ is negative no file is open, and each write tries again to open it.
 */
#include "service/rotating_file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace skelmor::service {

namespace fs = std::filesystem;

RotatingFileWriter::RotatingFileWriter(fs::path path, std::size_t maxBytes, std::size_t maxBackups)
    : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFileWriter::openFile() {
  std::error_code ec;
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st{};
  // Lines from an earlier run count towards the limit too, as does the old content when a rotation
  // could not rename the file.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return true;
}

void RotatingFileWriter::Write(std::string_view line) {
  if (fd_ < 0 && !openFile()) {
    // Nowhere to write: fall back to standard error rather than lose the line.
    brix::log::StderrOutput().Write(line);
    return;
  }
  // An empty file is never rotated, so a line longer than the limit still gets written. With a
  // limit of 100 and a size of 90, 10 more bytes fit and 11 rotate.
  if (size_ > 0 && size_ + line.size() > maxBytes_) rotate();
  // The reopening in rotate can fail; this line is then dropped.
  if (fd_ < 0) return;
  // A write may take only part of the line, so the loop goes on with the remainder.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::size_t>(n);
  }
}

fs::path RotatingFileWriter::backupName() const {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string stem = path_.stem().string();
  std::string ext = path_.extension().string();
  // Two rotations within one millisecond would share a name: step to the next free one.
  for (;; ++ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    fs::path candidate = path_.parent_path() /
                         fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem,
                                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                     tm.tm_min, tm.tm_sec, ms % 1000, ext);
    if (!fs::exists(candidate)) return candidate;
  }
}

void RotatingFileWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  fs::rename(path_, backupName(), ec);
  removeOldBackups();
  openFile();
}

void RotatingFileWriter::removeOldBackups() {
  std::string prefix = path_.stem().string() + "-";
  std::string ext = path_.extension().string();
  std::vector<fs::path> backups;
  std::error_code ec;
  fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // prefix + "YYYY-MM-DDThh-mm-ss.fff" + ext
    if (name.size() == prefix.size() + 23 + ext.size() && name.starts_with(prefix) &&
        name.ends_with(ext) && name[prefix.size() + 10] == 'T') {
      backups.push_back(entry.path());
    }
  }
  if (backups.size() <= maxBackups_) return;
  // The time stamp sorts as text, oldest first.
  std::sort(backups.begin(), backups.end());
  // With 7 backups and a limit of 5, this removes indexes 0 and 1, the two oldest.
  for (std::size_t i = 0; i + maxBackups_ < backups.size(); ++i) fs::remove(backups[i], ec);
}

}  // namespace skelmor::service
