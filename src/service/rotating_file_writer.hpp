// A log output that writes to a file and moves it aside when it would grow past a size limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "brixlib/log.hpp"

namespace skelmor::service {

inline constexpr std::size_t kLogMaxBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kLogMaxBackups = 5;

// Rotated files are named after the file with their rotation time in UTC before the extension:
// service.log becomes service-2024-03-14T09-26-53.120.log. At most `maxBackups` of them are
// kept, the oldest deleted first; nothing is compressed or deleted by age. The file and its
// directory are created when missing.
//
// Write is called by the logger under its mutex, so this class does no locking of its own.
class RotatingFileWriter final : public brix::log::Output {
 public:
  explicit RotatingFileWriter(std::filesystem::path path, std::size_t maxBytes = kLogMaxBytes,
                              std::size_t maxBackups = kLogMaxBackups);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  void Write(std::string_view line) override;

 private:
  bool openFile();
  void rotate();
  void removeOldBackups();
  std::filesystem::path backupName() const;

  std::filesystem::path path_;
  std::size_t maxBytes_;
  std::size_t maxBackups_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace skelmor::service
