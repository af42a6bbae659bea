/*
 * Reads whole files and replaces files through a temporary sibling, so that `path` changes only by
 * the final rename, after the content has been written and synced.
 */
#include "model/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/utils.hpp"

namespace skelmor::model {

brix::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return brix::Fail(utils::SystemError("open", path, errno));
  std::string content;
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      auto err = utils::SystemError("read", path, errno);
      ::close(fd);
      return brix::Fail(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

brix::Result<void> WritePrivateFile(const std::string& path, std::string_view content) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return brix::Fail(utils::SystemError("open", tmp, errno));
  auto fail = [&](const char* op) {
    auto err = utils::SystemError(op, tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return brix::Fail(err);
  };
  // The mode given to open applies only when it creates the file; a leftover temporary would keep
  // its old permissions.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    // write may take less than asked: 3 of 10 bytes leaves 7 for the next round.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  // The descriptor is not closed again on failure, so this path does not use `fail`.
  if (::close(fd) != 0) {
    auto err = utils::SystemError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return brix::Fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = utils::SystemError("rename", path, errno);
    ::unlink(tmp.c_str());
    return brix::Fail(err);
  }
  return {};
}

}  // namespace skelmor::model
