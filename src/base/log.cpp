#include "base/log.hpp"

#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vdft {

namespace {

std::mutex gMu;
std::function<void(std::string_view)> gHook;

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto lg = std::make_shared<spdlog::logger>("vdft", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
    lg->flush_on(spdlog::level::trace);
    return lg;
  }();
  return l;
}

}  // namespace

void logLine(std::string_view message) {
  std::function<void(std::string_view)> hook;
  std::shared_ptr<spdlog::logger> lg;
  {
    std::lock_guard lock(gMu);
    hook = gHook;
    lg = logger();
  }
  if (hook) {
    hook(message);
    return;
  }
  lg->info("{}", message);
}

bool logToFile(const std::string& path) {
  try {
    auto lg = std::make_shared<spdlog::logger>("vdft", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path));
    lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
    lg->flush_on(spdlog::level::trace);
    std::lock_guard lock(gMu);
    logger() = lg;
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

void setLogHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(gMu);
  gHook = std::move(hook);
}

}  // namespace vdft
