#include "sim/download_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "update/release.hpp"

namespace vdft::sim {

namespace {

constexpr std::size_t kStoreAbove = 1 << 20;

bool safeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

SimResponse text(int status, std::string body) { return SimResponse{status, std::move(body), "text/plain"}; }

SimResponse jsonReply(int status, const Json& j) { return SimResponse{status, j.dump(), "application/json"}; }

}  // namespace

Result<std::string> buildZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::error_code ec;
  std::string path = (std::filesystem::temp_directory_path(ec) / "vdft-sim-zip-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return fail(systemError("mkstemp", errno));
  ::close(fd);
  struct Cleanup {
    std::string p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{path};
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return fail(fmt::format("zip_open: {}", err));
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t index = src == nullptr ? -1 : zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (src != nullptr) zip_source_free(src);
      std::string msg = zip_strerror(za);
      zip_discard(za);
      return fail("zip add " + name + ": " + msg);
    }
    // Executables with debug information are large: storing them keeps publishing quick.
    if (data.size() > kStoreAbove) (void)zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    return fail("zip close: " + msg);
  }
  return readFile(path);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void SimState::setDownload(const std::string& name, std::string contents) {
  std::lock_guard lock(mu_);
  downloads_[name] = std::move(contents);
}

void SimState::removeDownload(const std::string& name) {
  std::lock_guard lock(mu_);
  downloads_.erase(name);
}

SimResponse SimState::download(const std::string& name) {
  auto it = downloads_.find(name);
  if (it == downloads_.end()) return text(404, "not found\n");
  return SimResponse{200, it->second, name.ends_with(".zip") ? "application/zip" : "text/plain"};
}

Status publishRelease(SimState& st, const ReleaseSpec& spec) {
  const std::string asset = update::assetName(spec.version);
  std::vector<std::pair<std::string, std::string>> entries{{"README.txt", "Veldrift release " + spec.version + "\n"}};
  if (spec.includeBinary) {
    entries.emplace_back(spec.entryName.empty() ? update::executableName() : spec.entryName, spec.binary);
  }
  auto zip = buildZip(entries);
  if (!zip) return fail(zip.error());
  std::string digest = sha256Hex(*zip);
  if (spec.checksums == ChecksumList::wrong) digest = sha256Hex(*zip + "tampered");
  st.setDownload(asset, *zip);
  switch (spec.checksums) {
    case ChecksumList::missing:
      st.removeDownload("checksums.txt");
      break;
    case ChecksumList::withoutEntry:
      st.setDownload("checksums.txt", sha256Hex("other") + "  vdft-0.0.1-other-amd64.zip\n");
      break;
    default:
      st.setDownload("checksums.txt",
                     sha256Hex("other") + "  vdft-0.0.1-other-amd64.zip\n" + digest + "  " + asset + "\n");
  }
  return {};
}

std::optional<SimResponse> handleDownloadAdmin(SimState& st, const std::string& method, const std::string& path,
                                               const Json& body) {
  if (method != "POST" || (path != "/downloads" && path != "/releases")) return std::nullopt;
  auto str = [&](const char* key) {
    std::string v;
    readMember(body, key, v);
    return v;
  };
  if (path == "/downloads") {
    std::string name = str("name");
    if (!safeName(name)) return jsonReply(400, Json{{"error", "name must be a plain file name"}});
    bool remove = false;
    readMember(body, "remove", remove);
    if (remove) {
      st.removeDownload(name);
    } else if (body.contains("path")) {
      auto data = readFile(str("path"));
      if (!data) return jsonReply(400, Json{{"error", data.error().message()}});
      st.setDownload(name, *data);
    } else {
      st.setDownload(name, str("text"));
    }
    return jsonReply(200, Json{{"ok", true}});
  }
  ReleaseSpec spec;
  spec.version = str("version");
  if (spec.version.empty()) return jsonReply(400, Json{{"error", "version is required"}});
  spec.entryName = str("entry_name");
  readMember(body, "include_binary", spec.includeBinary);
  if (spec.includeBinary) {
    auto data = readFile(str("binary_path"));
    if (!data) return jsonReply(400, Json{{"error", data.error().message()}});
    spec.binary = std::move(*data);
  }
  std::string sums = str("checksums");
  if (sums == "missing") spec.checksums = ChecksumList::missing;
  if (sums == "without_entry") spec.checksums = ChecksumList::withoutEntry;
  if (sums == "wrong") spec.checksums = ChecksumList::wrong;
  if (auto s = publishRelease(st, spec); !s) return jsonReply(500, Json{{"error", s.error().message()}});
  return jsonReply(200, Json{{"ok", true}, {"asset", update::assetName(spec.version)}});
}

}  // namespace vdft::sim
