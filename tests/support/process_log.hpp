// The process log's lines, captured for the lifetime of the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vdft::test {

class ProcessLogLines {
 public:
  ProcessLogLines();
  ~ProcessLogLines();
  ProcessLogLines(const ProcessLogLines&) = delete;
  ProcessLogLines& operator=(const ProcessLogLines&) = delete;

  std::vector<std::string> all() const;
  int count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // True when a line containing `needle` arrived within the limit.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  int countLocked(std::string_view needle) const;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vdft::test
