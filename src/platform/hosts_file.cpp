#include "platform/hosts_file.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>

namespace vdft::platform {

namespace {

std::string lowerName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

HostsTable HostsTable::parse(std::string_view text) {
  HostsTable t;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto w = words(line);
    if (w.size() < 2) continue;
    std::error_code ec;
    auto ip = asio::ip::make_address(std::string(w[0]), ec);
    if (ec) continue;
    for (std::size_t i = 1; i < w.size(); ++i) {
      auto& list = t.names_[lowerName(w[i])];
      if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
    }
  }
  return t;
}

const std::vector<asio::ip::address>* HostsTable::find(std::string_view name) const {
  auto it = names_.find(lowerName(name));
  return it == names_.end() ? nullptr : &it->second;
}

std::filesystem::path systemHostsPath() {
#ifdef _WIN32
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32\\drivers\\etc\\hosts");
  return std::filesystem::path(std::wstring(dir, n)) / L"drivers" / L"etc" / L"hosts";
#else
  return "/etc/hosts";
#endif
}

FileStamp stampOf(const std::filesystem::path& path) {
  std::error_code ec;
  FileStamp s;
  auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return s;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return s;
  s.exists = true;
  s.modified = static_cast<std::int64_t>(modified.time_since_epoch().count());
  s.size = size;
  return s;
}

}  // namespace vdft::platform
