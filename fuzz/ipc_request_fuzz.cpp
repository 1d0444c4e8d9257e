// Arbitrary bytes on an IPC connection: split them into JSON values the way the daemon does
// (with size caps before and after the token, and its nesting limit), decode each as a
// request and its argument records. Nothing may crash or hang; no value handed on nests
// deeper than the limit or exceeds the cap; and the reader's byte-by-byte check never
// refuses a text that a complete parser accepts within the limits. The input is expanded
// (fuzz_input.hpp), so requests can pass the caps and nest thousands of levels deep.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "ipc/records.hpp"
#include "ipc/wire.hpp"

using namespace vdft;
using namespace vdft::ipc;

namespace {

// The server's caps (ipc/timing.hpp) before the token is seen, and after it matched; the
// second is scaled down from 1 MiB, as the tests do, so that a request past it stays quick.
constexpr std::size_t kBeforeToken = 4096;
constexpr std::size_t kAfterToken = 64 * 1024;
constexpr std::string_view kToken = "T";

// A connection whose peer writes `bytes` (from a thread: they may exceed the socket buffer)
// and then closes its side.
struct Feed {
  explicit Feed(std::string_view bytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    reader = Fd(sv[1]);
    writer = std::thread([fd = sv[0], bytes] {
      (void)writeAll(fd, bytes);  // fails once the reader has gone
      ::close(fd);
    });
  }
  ~Feed() {
    reader.reset();  // a writer still blocked gets an error now
    if (writer.joinable()) writer.join();
  }
  Fd reader;
  std::thread writer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::expand(data, size, kAfterToken + 4096);

  // ASCII only, so that the full parser's UTF-8 checks (which the reader leaves to it) agree.
  const bool ascii =
      std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && jsonDepthWithin(input, kMaxJsonDepth) && Json::accept(input)) {
    Feed whole(input);
    if (!whole.reader.valid()) return 0;
    JsonValueReader r(whole.reader.get());
    if (!r.next()) __builtin_trap();
  }

  Feed feed(input);
  if (!feed.reader.valid()) return 0;
  JsonValueReader values(feed.reader.get());
  values.limits().maxBytes = kBeforeToken;
  values.scanner().watchMember("token", [&values](std::string_view token) {
    if (token == kToken) values.limits().maxBytes = kAfterToken;
  });
  for (int i = 0; i < 64; ++i) {
    values.limits().maxBytes = kBeforeToken;
    auto text = values.next();
    if (!text) break;
    if (text->size() > kAfterToken + 1) __builtin_trap();
    if (!jsonDepthWithin(*text, kMaxJsonDepth)) __builtin_trap();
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
