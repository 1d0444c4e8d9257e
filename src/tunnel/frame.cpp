#include "tunnel/frame.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace vdft::tunnel {

Error invalidFrameLength() { return Error("invalid frame length", std::string(kErrFrameLength)); }

std::string buildHello(const HelloFields& h) {
  Json j = Json::object();
  j["capabilities"] = Json::array({std::string(kCapHalfClose), std::string(kCapWindow)});
  j["client_instance_id"] = h.clientInstanceId;
  j["control_token"] = h.controlToken;
  if (!h.extraPortId.empty()) j["extra_port_id"] = h.extraPortId;
  j["protocol"] = h.protocol;
  if (h.remotePort > 0) j["remote_port"] = h.remotePort;
  j["tunnel_id"] = h.tunnelId;
  return jsonCompact(j);
}

Result<ParsedHello> parseHello(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("hello is not a JSON object");
  ParsedHello h;
  readMember(*j, "client_instance_id", h.fields.clientInstanceId);
  readMember(*j, "control_token", h.fields.controlToken);
  readMember(*j, "extra_port_id", h.fields.extraPortId);
  readMember(*j, "protocol", h.fields.protocol);
  readMember(*j, "remote_port", h.fields.remotePort);
  readMember(*j, "tunnel_id", h.fields.tunnelId);
  readMember(*j, "capabilities", h.capabilities);
  return h;
}

Result<std::size_t> scanJsonObject(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\n' || d[i] == '\r' || d[i] == '\t')) ++i;
  if (i == d.size()) return std::size_t{0};
  if (d[i] != '{') return fail("hello does not start with a JSON object");
  int depth = 0;
  bool inString = false, escaped = false;
  for (; i < d.size(); ++i) {
    char c = d[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::size_t{0};
}

}  // namespace vdft::tunnel
