/*
 * Writes new files under random names, moves them over their targets and lists names by pattern. A
 * durable replacement takes two calls: createSyncedFile puts the complete bytes on disk, then
 * replaceDurably renames that file and syncs the directory. The functions share no state, and
 * failures come back as error values.
 */
#include "private/fsutil.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <random>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/file.hpp"
#include "base/file_os.hpp"

namespace vdft::privnet {
namespace fs = std::filesystem;

// Needs at least one error. A single one is returned unchanged, so its kind can still be tested.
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
  // A fresh random name, created exclusively so that an existing file is never reused.
  std::random_device rd;
  std::string pattern;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    pattern = joinPath(dir, fmt::format("{}{:08x}{:08x}{}", prefix, rd(), rd(), suffix));
    fd = os::openFile(pattern, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Only a name collision is worth another attempt; a missing directory or a denied access would
    // fail the same way each time.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(systemError("create " + pattern, errno));
  std::vector<Error> errs;
  std::size_t off = 0;
  while (off < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop continues from off. The cap of 1 GiB
    // per call keeps the count within an unsigned int.
    auto n = ::write(fd, bytes.data() + off, static_cast<unsigned>(std::min<std::size_t>(bytes.size() - off, 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      errs.push_back(systemError("write " + pattern, errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Sync and close run even after a failed write, so the descriptor is released and their errors
  // are reported too.
  if (!os::syncFile(fd)) errs.push_back(systemError("sync " + pattern, errno));
  if (::close(fd) != 0) errs.push_back(systemError("close " + pattern, errno));
  if (!errs.empty()) {
    (void)removeFile(pattern);
    return fail(joinErrors(errs));
  }
  return pattern;
}

// An error from the directory sync comes after the rename, so `to` may already hold the new
// content when this fails.
Status replaceDurably(const std::string& from, const std::string& to) {
  if (auto r = renameFile(from, to); !r) return fail(Error::wrap("replace " + to, r.error()));
  return syncDirectory(dirName(to));
}

Result<std::vector<std::string>> listMatching(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(fs::u8path(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(systemError("open " + dir, ec.value()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto u8 = it->path().filename().u8string();
    std::string n(u8.begin(), u8.end());
    // The length test keeps prefix and suffix from overlapping: with "ab" and "bc", the name "abc"
    // has 3 characters and needs 4.
    if (n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix)) out.push_back(n);
  }
  if (ec) return fail(systemError("read " + dir, ec.value()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vdft::privnet
