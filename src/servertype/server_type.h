// Zembra::Server::Type: which edition this server runs.
#pragma once

#include <optional>
#include <string>

namespace Zembra::Server::Type {

// The DNS-only edition is on while this file exists.
inline std::string LUMBRA_MARKER = "/var/zembra/lumbra";
// When set, the answer of is_lumbra without looking at the marker.
inline std::optional<int> LUMBRA_MODE;

// 1 on the DNS-only edition, else 0.  A marker whose existence cannot be
// tested (other than its absence) throws a StatError exception.
int is_lumbra();

}  // namespace Zembra::Server::Type
