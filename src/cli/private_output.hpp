// What `vdft private` prints: the status listing, the shared-services table, the sharing
// labels, the JSON dump of the other answers and the help text.
#pragma once

#include <string>
#include <vector>

#include "private/protocol.hpp"

namespace vdft::cli {

std::string sharingLabel(const std::string& state);
std::string privateStatusText(const privnet::Response& r);
std::string privateServicesText(std::vector<privnet::SharedService> services);
// The service's whole answer (interfaces, diagnostics, test ...) as indented JSON with a final
// newline, written for a terminal (terminalJson): it decodes to exactly the service's text.
std::string privateResponseText(const privnet::Response& r);
std::string privateHelpText();

void printPrivateStatus(const privnet::Response& r);
void printPrivateServices(const std::vector<privnet::SharedService>& services);

}  // namespace vdft::cli
