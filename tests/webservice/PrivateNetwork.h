#pragma once

#include <map>
#include <string>

namespace webservice_testing
{
// "" when this process may make private mount, network and host-name namespaces (root, on
// a kernel that allows them), else why not. Tries it in a short-lived child.
std::string whyNoPrivateNetwork();

// Moves the calling process into private mount, network and host-name namespaces: a
// machine of its own whose only network is a loopback that is up, a fresh tmpfs on /tmp,
// and each system file named in the map replaced by the given text, for this process and
// its children alone. For a child that has no other thread yet (a death test's): a thread
// that exists already stays where it is. "" on success, else what failed.
std::string enterPrivateNetwork (const std::map<std::string, std::string>& systemFiles);
} // namespace webservice_testing
