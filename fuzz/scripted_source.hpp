// A byte source for the signaling readers that behaves like a socket fed by a hostile peer:
// the input arrives in pieces of scripted sizes, and after it, optionally, a tail of filler
// that goes on far longer than any limit of the readers, so that a reader trusting a
// declared size keeps reading and is caught.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nethernet/stream.hpp"

namespace vdft::fuzz {

class ScriptedSource : public nethernet::ByteSource {
 public:
  ScriptedSource(std::string data, std::vector<std::size_t> pieces, std::size_t tailBytes, char tailByte)
      : data_(std::move(data)), pieces_(std::move(pieces)), tailLeft_(tailBytes), tailByte_(tailByte) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t piece = pieces_.empty() ? n : std::max<std::size_t>(1, pieces_[next_++ % pieces_.size()]);
    n = std::min(n, piece);
    if (pos_ < data_.size()) {
      std::size_t k = std::min(n, data_.size() - pos_);
      std::memcpy(buf, data_.data() + pos_, k);
      pos_ += k;
      served_ += k;
      return k;
    }
    if (tailLeft_ == 0 || n == 0) return fail(Error("EOF", std::string(nethernet::kEof)));
    std::size_t k = std::min(n, tailLeft_);
    std::memset(buf, tailByte_, k);
    tailLeft_ -= k;
    served_ += k;
    return k;
  }

  // Bytes handed to the reader so far.
  std::size_t served() const { return served_; }

 private:
  std::string data_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
  std::size_t tailLeft_;
  char tailByte_;
  std::size_t served_ = 0;
};

}  // namespace vdft::fuzz
