#include "update/release.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/strings.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "config/endpoints.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::update {

std::string platformOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string platformArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "amd64";
#endif
}

std::string executableName() {
#if defined(_WIN32)
  return "vdft.exe";
#else
  return "vdft";
#endif
}

std::string assetName(std::string_view version) {
  return fmt::format("vdft-{}-{}-{}.zip", version, platformOS(), platformArch());
}

std::string downloadHost() {
  std::string host;
  if (config::DevMode()) {
    if (const char* v = std::getenv("VDFT_DOWNLOAD_HOST")) host = trim(v);
  }
  if (host.empty()) host = std::string(build::kDownloadHost);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string assetURL(std::string_view version) { return downloadHost() + "/download/" + assetName(version); }
std::string checksumsURL() { return downloadHost() + "/download/checksums.txt"; }

namespace {

struct FileSink {
  int fd = -1;
  int err = 0;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t total = size * n;
  size_t done = 0;
  while (done < total) {
    ssize_t w = ::write(sink->fd, data + done, total - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->err = errno;
      return 0;  // makes curl stop with a write error
    }
    done += static_cast<size_t>(w);
  }
  return total;
}

}  // namespace

Status downloadFile(const std::string& path, const std::string& url, const Timing& timing, const Signal* stop) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("cannot start an HTTP request");
  std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);

  // The file is only touched once the server said yes: a failed request leaves nothing.
  FileSink sink;
  long status = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.downloadLimit.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);

  // Body chunks arrive after the status line; open the file at the first one only for 200.
  struct Ctx {
    CURL* curl;
    const std::string* path;
    FileSink* sink;
    bool refused = false;
  } ctx{curl, &path, &sink};
  auto onBody = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* c = static_cast<Ctx*>(user);
    if (c->sink->fd < 0) {
      long code = 0;
      curl_easy_getinfo(c->curl, CURLINFO_RESPONSE_CODE, &code);
      if (code != 200) {
        c->refused = true;
        return size * n;  // drained; the status decides the error
      }
      c->sink->fd = os::openFile(*c->path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (c->sink->fd < 0) {
        c->sink->err = errno;
        return 0;
      }
    }
    return writeBody(data, size, n, c->sink);
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  if (stop != nullptr) {
    auto onProgress = +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
      return static_cast<const Signal*>(user)->fired() ? 1 : 0;
    };
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<Signal*>(stop));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (stop != nullptr && stop->fired()) return fail(Error("stopped", "stopping"));
  CURLcode rc = curl_easy_perform(curl);
  if (stop != nullptr && stop->fired()) {
    if (sink.fd >= 0) ::close(sink.fd);
    (void)::unlink(path.c_str());
    return fail(Error("stopped", "stopping"));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  Status result;
  if (sink.err != 0) {
    result = fail(systemError("write " + path, sink.err));
  } else if (rc != CURLE_OK && !(status != 0 && status != 200)) {
    result = fail(fmt::format("get {}: {}", url, curl_easy_strerror(rc)));
  } else if (status != 200) {
    result = fail(fmt::format("HTTP {}", status));
  } else if (sink.fd < 0) {
    // An empty 200 body still creates the (empty) file.
    sink.fd = os::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (sink.fd < 0) result = fail(systemError("write " + path, errno));
  }
  if (sink.fd >= 0 && ::close(sink.fd) != 0 && result) result = fail(systemError("write " + path, errno));
  return result;
}

Result<std::string> sha256File(const std::string& path) {
  // Opened like every file the program reads (on Windows with delete sharing).
  int fd = os::openFile(path, O_RDONLY, 0);
  if (fd < 0) return fail(systemError("open " + path, errno));
  std::unique_ptr<int, void (*)(int*)> fguard(&fd, [](int* p) { ::close(*p); });
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail("sha256 unavailable");
  char buf[64 * 1024];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read " + path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

namespace {

// Fields separated by runs of white space, as the sha256sum format has them.
std::vector<std::string> whitespaceFields(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : line) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

Result<bool> verifyChecksum(const std::string& archive, const std::string& asset, const std::string& listPath) {
  auto list = readFile(listPath);
  if (!list) return fail(list.error());
  std::string expected;
  bool found = false;
  for (const auto& line : split(*list, "\n")) {
    std::vector<std::string> fields = whitespaceFields(line);
    if (fields.size() >= 2 && fields[1] == asset) {
      expected = fields[0];
      found = true;
      break;
    }
  }
  if (!found) return fail(fmt::format("checksum not found for {}", asset));
  auto actual = sha256File(archive);
  if (!actual) return fail(actual.error());
  return toLower(expected) == *actual;
}

namespace {

constexpr std::string_view kWorkPrefix = "vdft-update-";

std::filesystem::path systemTempDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp;
}

// Written into every work folder as it is made: only a folder holding it is ever removed, so
// a user's own "vdft-update-…" folders are never taken for an update's.
constexpr std::string_view kWorkMarker = ".vdft-update-work";

bool isMkdtempSuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The pid in "vdft-update-<pid>-XXXXXX" (XXXXXX as mkdtemp fills it), -1 for any other name.
// Earlier releases' pid-less folders carry no marker and are left alone.
long workDirPid(std::string_view name) {
  if (!name.starts_with(kWorkPrefix)) return -1;
  std::string_view rest = name.substr(kWorkPrefix.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || !isMkdtempSuffix(rest.substr(dash + 1))) return -1;
  std::string_view digits = rest.substr(0, dash);
  if (digits.empty() || digits.size() > 9) return -1;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? pid : -1;
}

}  // namespace

std::size_t removeStaleWorkDirs(const std::string& tempDir) {
  namespace fs = std::filesystem;
  const fs::path dir = tempDir.empty() ? systemTempDir() : fs::path(tempDir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const long pid = workDirPid(p.filename().string());
    if (pid < 0) continue;
    std::error_code e;
    if (!fs::is_directory(fs::symlink_status(p, e)) || !platform::ownedByCurrentUser(p.string())) continue;
    if (!fs::is_regular_file(fs::symlink_status(p / kWorkMarker, e))) continue;
    if (!platform::processExited(static_cast<int>(pid))) continue;  // an update still running
    if (fs::remove_all(p, e) > 0 && !e) ++removed;
  }
  return removed;
}

Result<WorkDir> WorkDir::create() {
  std::filesystem::path tmp = systemTempDir();
  // The pid tells a later run whether the update that made it still runs.
  std::string pattern =
      (tmp / fmt::format("{}{}-XXXXXX", kWorkPrefix, platform::ownProcessId())).string();
  if (!os::makeTempDir(pattern)) return fail(systemError("mkdtemp " + pattern, errno));
  WorkDir dir(pattern);  // removed again if the marker cannot be written
  if (auto st = writeFile((std::filesystem::path(pattern) / kWorkMarker).string(), "", 0600); !st)
    return fail(st.error());
  return dir;
}

WorkDir::~WorkDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vdft::update
