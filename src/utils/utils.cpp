/*
 * Small helpers around files, system errors and names. The file helpers report failures through
 * SystemError, either returned to the caller or logged, and GetNhSiteId answers every failure with
 * an empty text.
 */
#include "utils/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "brixlib/log.hpp"

namespace skelmor::utils {

// Lowers the first letter of the system's reason so that it reads on after the colon, as in "open
// /tmp/a: no such file or directory".
brix::Error SystemError(std::string_view operation, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return brix::Error::New("{} {}: {}", operation, path, reason);
}

// Anything but a directory counts, devices and pipes included. Links are followed, so a dangling
// one does not exist, and neither does a path that stat cannot reach.
bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

brix::Result<void> CopyFile(const std::string& source, const std::string& destination) {
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return brix::Fail(SystemError("stat", source, errno));
  // Checked before opening, since opening a pipe for reading can block until a writer appears.
  if (!S_ISREG(st.st_mode)) return brix::Fail("{} is not a regular file", source);

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return brix::Fail(SystemError("open", source, errno));
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Built before the close, which may overwrite errno.
    auto err = SystemError("open", destination, errno);
    ::close(in);
    return brix::Fail(err);
  }
  // An existing destination keeps its mode on open; it holds a password, so narrow it.
  std::optional<brix::Error> copyErr;
  // Comes before the first byte is copied; on failure the loop below is skipped and both files are
  // still closed.
  if (::fchmod(out, 0600) != 0) copyErr = SystemError("chmod", destination, errno);

  char buf[64 * 1024];
  while (!copyErr) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copyErr = SystemError("read", source, errno);
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked: of 65536 read, 40000 may go first, and the next
    // round sends the other 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        copyErr = SystemError("write", destination, errno);
        // Leaves only the inner loop; the outer one then stops because copyErr is set.
        break;
      }
      done += w;
    }
  }
  if (::close(out) != 0) {
    brix::log::Error("Error closing destination file: {}", SystemError("close", destination, errno));
  }
  if (::close(in) != 0) brix::log::Error("Error closing file: {}", SystemError("close", source, errno));
  if (copyErr) return brix::Fail(*copyErr);
  return {};
}

std::string GetNhSiteId(std::string_view hubInfoPath) {
  std::string path(hubInfoPath);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    brix::log::Error("Read hub info err: {}", SystemError("open", path, errno));
    return "";
  }
  std::stringstream content;
  content << in.rdbuf();

  // With exceptions off, bad JSON comes back as a discarded value, tested next.
  auto doc = nlohmann::json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    brix::log::Error("Unmarshall hub info err: {}", "invalid JSON for the hub info record");
    return "";
  }
  // Every field of the record is text; a value of another kind makes the record unreadable.
  for (const char* key : {"hub_id", "site_id", "site_name", "site_type", "environment",
                          "cloud_api_root_url"}) {
    auto it = doc.find(key);
    // A missing or null field is accepted. A number in "site_id" logs "cannot unmarshal number
    // into field site_id of type string" and gives no id.
    if (it != doc.end() && !it->is_null() && !it->is_string()) {
      brix::log::Error("Unmarshall hub info err: {}",
                       fmt::format("cannot unmarshal {} into field {} of type string",
                                   it->type_name(), key));
      return "";
    }
  }
  // A missing or null id yields an empty text without a log line.
  std::string siteId = doc.value("site_id", nlohmann::json()).is_string()
                           ? doc["site_id"].get<std::string>()
                           : std::string();
  // Trims both ends, the trailing side first: " a1 \n" becomes "a1". A blank id is emptied by the
  // first loop, so start stays 0.
  auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!siteId.empty() && isBlank(static_cast<unsigned char>(siteId.back()))) siteId.pop_back();
  std::size_t start = 0;
  while (start < siteId.size() && isBlank(static_cast<unsigned char>(siteId[start]))) ++start;
  return siteId.substr(start);
}

// Keeps what follows the last slash, so "a/b/pkg.Run" gives "pkg.Run"; a name without a slash is
// returned whole.
std::string FunctionName(std::string_view qualifiedName) {
  if (qualifiedName.empty()) return "unknown";
  auto slash = qualifiedName.rfind('/');
  return std::string(slash == std::string_view::npos ? qualifiedName
                                                     : qualifiedName.substr(slash + 1));
}

}  // namespace skelmor::utils
