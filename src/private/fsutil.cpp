#include "private/fsutil.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.hpp"

namespace vdft::privnet {

Error joinErrors(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (auto& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.message();
  }
  return Error::withCause(text, errors.front());
}

Result<std::string> createSyncedFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                     std::string_view bytes) {
  std::string pattern = joinPath(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
  int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return fail(systemError("create " + pattern, errno));
  std::vector<Error> errs;
  if (fchmod(fd, 0600) != 0) errs.push_back(systemError("chmod " + pattern, errno));
  std::size_t off = 0;
  while (errs.empty() && off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      errs.push_back(systemError("write " + pattern, errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) errs.push_back(systemError("sync " + pattern, errno));
  if (::close(fd) != 0) errs.push_back(systemError("close " + pattern, errno));
  if (!errs.empty()) {
    ::unlink(pattern.c_str());
    return fail(joinErrors(errs));
  }
  return pattern;
}

Status replaceDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(systemError("replace " + to, errno));
  int dfd = ::open(dirName(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(systemError("open directory of " + to, errno));
  int rc = fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(systemError("sync directory of " + to, err));
  return {};
}

Result<std::vector<std::string>> listMatching(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return fail(systemError("open " + dir, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix)) {
      out.emplace_back(n);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vdft::privnet
