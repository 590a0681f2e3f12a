#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The names the server sees for a call's keys: `prefix` followed by the
// SHA-256 hex digest of each key. With a hash tag, `prefix` + "{" + tag + "}"
// comes first, so that every key of the call lands in one cluster slot.
std::vector<std::string> hashed_keys(std::string_view prefix, const std::vector<std::string>& keys,
                                     std::string_view hash_tag = {});

// A hash tag for the keys of one identity, made from its digest (never from
// its text): the first 16 hex digits of its SHA-256.
std::string hash_tag_of(std::string_view identity);

}  // namespace vesk
