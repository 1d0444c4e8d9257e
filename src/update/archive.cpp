// Extraction of the new executable from the release archive (the swap is in swap.cpp).
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <zip.h>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "update/release.hpp"

namespace vdft::update {

namespace {

std::string zipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// The last element of an archive path ("bin/vdft" gives "vdft"; "bin/" gives "").
std::string_view lastElement(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

Status extractZip(const std::string& archive, const std::string& dir, const std::string& name) {
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return fail(fmt::format("open archive {}: {}", archive, zipErrorText(code)));
  std::unique_ptr<zip_t, void (*)(zip_t*)> zguard(za, zip_discard);

  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entryName = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (entryName == nullptr || lastElement(entryName) != name) continue;

    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (zf == nullptr) return fail(fmt::format("open {} in archive: {}", entryName, zip_strerror(za)));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fguard(zf, zip_fclose);
    // The output name is ours, never the archive's: an entry cannot write elsewhere.
    std::string outPath = joinPath(dir, name);
    int fd = os::openFile(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0) return fail(systemError("create " + outPath, errno));
    Status st;
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf, sizeof buf);
      if (n < 0) {
        st = fail(fmt::format("read {} in archive: {}", entryName, zip_file_strerror(zf)));
        break;
      }
      if (n == 0) break;
      if (st = writeAll(fd, buf, static_cast<size_t>(n), outPath); !st) break;
    }
    if (::close(fd) != 0 && st) st = fail(systemError("write " + outPath, errno));
    return st;
  }
  return fail(fmt::format("binary '{}' not found in archive", name));
}

}  // namespace vdft::update
