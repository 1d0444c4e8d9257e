// Arbitrary bytes on an IPC connection: split them into JSON values the way the daemon does,
// decode each as a request and its argument records. Nothing may crash or hang, and the
// reader's byte-by-byte check never refuses a text that a complete parser accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ipc/records.hpp"
#include "ipc/wire.hpp"

using namespace vdft;
using namespace vdft::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;  // stays within the socket buffer, so one write never blocks
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  Fd writer(sv[0]), reader(sv[1]);
  if (!writeAll(writer.get(), std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  writer.reset();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  // ASCII only, so that the full parser's UTF-8 checks (which the reader leaves to it) agree.
  const bool ascii = std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && Json::accept(input)) {
    int one[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, one) == 0) {
      Fd w(one[0]), r(one[1]);
      if (writeAll(w.get(), input)) {
        w.reset();
        JsonValueReader whole(r.get());
        if (!whole.next()) __builtin_trap();
      }
    }
  }

  JsonValueReader values(reader.get());
  for (int i = 0; i < 64; ++i) {
    auto text = values.next();
    if (!text) break;
    Json j;
    if (!decodeRaw(*text, j)) continue;
    Request req;
    if (!fromJson(j, req)) continue;
    (void)encodeRecord(req);
    StartArgs start;
    (void)decodeRecord(req.args, start);
    StopArgs stop;
    (void)decodeRecord(req.args, stop);
    LogsArgs logs;
    (void)decodeRecord(req.args, logs);
    ListResult list;
    if (decodeRecord(req.args, list)) (void)encodeRecord(list);
  }
  return 0;
}
