#pragma once

// How Profile::fromText hands the endpoints it read to the profile's readers. It reads each
// endpoint object into its record as the parser passes it, and the tree it builds holds in the
// object's place a binary value, a type no JSON text yields, whose subtype is the record's index.
// An object whose fields fail stays in the tree as an object of those fields, for the readers
// to name its place in their error.

#include <array>
#include <string_view>
#include <vector>

#include "models/profile.h"

namespace zolvo::profile_tree {

// The members of an endpoint object that its record holds as typed fields.
constexpr std::array<std::string_view, 5> kFieldKeys{"id", "protocol", "name", "address", "port"};

// Profile::fromJson over such a tree, taking the records from `captured` (none: a tree parsed
// whole).
Profile read(const Json& tree, std::vector<EndpointConfig>* captured);

}  // namespace zolvo::profile_tree
