// "service.json": kept apart from the installation code so the service side (the
// stand-in) reads it without linking installation and bundle verification.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "private/install.hpp"

namespace vdft::privnet {

std::string encodeServiceConfig(const ServiceConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["dir"] = c.dir;
  j["endpoint"] = c.endpoint;
  j["controller"] = c.controller;
  j["api_url"] = c.apiUrl;
  if (!c.secondaryApiUrl.empty()) j["secondary_api_url"] = c.secondaryApiUrl;
  return jsonIndent(j);
}

Result<ServiceConfig> decodeServiceConfig(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal into service configuration");
  ServiceConfig c;
  bool ok = readMember(*parsed, "dir", c.dir) && readMember(*parsed, "endpoint", c.endpoint) &&
            readMember(*parsed, "controller", c.controller) && readMember(*parsed, "api_url", c.apiUrl) &&
            readMember(*parsed, "secondary_api_url", c.secondaryApiUrl);
  if (!ok) return fail("json: cannot unmarshal service configuration member");
  return c;
}

}  // namespace vdft::privnet
