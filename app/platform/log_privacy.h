#pragma once

// What a report may show of the programs' logs. Xray logs every destination it carries, so the
// host names and addresses in the logs are masked before a report takes them: the sites the
// user visited stay on the user's machine. Errors, ports, module names and the client's own
// lines stay readable, and so do the hosts the client was given or set up itself (the route's
// servers, the resolvers and the TUN), which the caller names.

#include <string>
#include <string_view>
#include <vector>

namespace zolvo {

// `text` with every host name, IPv4 and IPv6 address and URL path replaced by "[скрыто]",
// except the hosts in `shown` (names without regard to case, addresses in any spelling) and the
// addresses that name no destination (this machine's loopback, the unspecified address, masks).
// A name is masked where it looks like one (labels and a top-level domain of letters), and any
// word where Xray writes a destination ("tcp:", "udp:", "//", "Host [", "domain", "lookup").
std::string withoutDestinations(std::string_view text, const std::vector<std::string>& shown);

}  // namespace zolvo
