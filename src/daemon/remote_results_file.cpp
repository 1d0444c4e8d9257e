// The "remote_results.json" file itself: its JSON form and the crash-safe replacement
// (".tmp" flushed to disk, the previous file kept as ".bak" until the rename is done).
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/json.hpp"
#include "daemon/remote.hpp"

namespace vdft::daemon {

namespace {

Status writeAndSync(const std::string& path, const std::string& data) {
  int fd = os::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return fail(systemError("open " + path, errno));
  auto bad = [&](const std::string& what) {
    int saved = errno;
    ::close(fd);
    return fail(systemError(what + " " + path, saved));
  };
#ifndef _WIN32
  if (::fchmod(fd, 0600) != 0) return bad("chmod");  // Windows: the directory's access list governs
#endif
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bad("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (!os::syncFile(fd)) return bad("sync");
  if (::close(fd) != 0) return fail(systemError("close " + path, errno));
  return {};
}

}  // namespace

std::optional<RememberedResults> decodeRememberedResults(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::nullopt;
  Json root = std::move(*parsed);
  if (root.is_null()) return RememberedResults{};
  if (!root.is_object()) return std::nullopt;
  RememberedResults out;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const Json& e = it.value();
    if (e.is_null()) {
      out[it.key()] = RememberedResult{};
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    RememberedResult r;
    if (auto v = e.find("at"); v != e.end() && !v->is_null()) {
      if (!v->is_number_integer()) return std::nullopt;
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;  // beyond the signed range, not a negative time
      }
      r.at = v->get<std::int64_t>();
    }
    if (auto v = e.find("status"); v != e.end() && !v->is_null()) {
      if (!v->is_string()) return std::nullopt;
      r.status = v->get<std::string>();
    }
    if (auto v = e.find("result"); v != e.end() && !v->is_null()) {
      if (!v->is_object()) return std::nullopt;
      r.result = *v;
    }
    if (auto v = e.find("acknowledged"); v != e.end() && !v->is_null()) {
      if (!v->is_boolean()) return std::nullopt;
      r.acknowledged = v->get<bool>();
    }
    out[it.key()] = std::move(r);
  }
  return out;
}

std::string encodeRememberedResults(const RememberedResults& results) {
  OrderedJson root = OrderedJson::object();
  for (const auto& [id, r] : results) {
    OrderedJson e;
    e["at"] = r.at;
    e["status"] = r.status;
    e["result"] = OrderedJson::parse(r.result.is_object() ? r.result.dump(-1, ' ', false, Json::error_handler_t::replace)
                                                          : std::string("{}"));
    e["acknowledged"] = r.acknowledged;
    root[id] = std::move(e);
  }
  return root.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

std::string remoteResultsPath(const std::string& dir) { return joinPath(dir, "remote_results.json"); }

RememberedResults loadRememberedResults(const std::string& dir) {
  const std::string path = remoteResultsPath(dir);
  auto text = readFile(path);
  if (!text) text = readFile(path + ".bak");
  if (!text) return {};
  return decodeRememberedResults(*text).value_or(RememberedResults{});
}

Status writeRememberedResults(const std::string& dir, const RememberedResults& results) {
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  const std::string path = remoteResultsPath(dir);
  const std::string tmp = path + ".tmp", bak = path + ".bak";
  std::string data;
  try {
    data = encodeRememberedResults(results);
  } catch (const std::exception& e) {
    return fail(std::string("encode remote results: ") + e.what());
  }
  if (auto st = writeAndSync(tmp, data); !st) {
    (void)::unlink(tmp.c_str());
    return st;
  }
  (void)::unlink(bak.c_str());
  bool hadFile = fileExists(path);
  // renameFile: on Windows the C runtime's rename neither replaces nor waits for a reader that
  // holds the file.
  if (hadFile) {
    if (auto st = renameFile(path, bak); !st) {
      (void)::unlink(tmp.c_str());
      return st;
    }
  }
  if (auto st = renameFile(tmp, path); !st) {
    if (hadFile) (void)renameFile(bak, path);
    return st;
  }
  (void)::unlink(bak.c_str());
  return {};
}

}  // namespace vdft::daemon
