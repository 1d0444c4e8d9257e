// What `vdft private` prints: the status listing, the shared-services table, the sharing
// labels and the help text.
#pragma once

#include <string>
#include <vector>

#include "private/protocol.hpp"

namespace vdft::cli {

std::string sharingLabel(const std::string& state);
std::string privateStatusText(const privnet::Response& r);
std::string privateServicesText(std::vector<privnet::SharedService> services);
std::string privateHelpText();

void printPrivateStatus(const privnet::Response& r);
void printPrivateServices(const std::vector<privnet::SharedService>& services);

}  // namespace vdft::cli
