/*
 * Turns caller keys into names of uniform length by hashing them, and derives short hash tags in
 * the same way.
 */
#include "key_hashing.hpp"

#include "sha256.hpp"

namespace vesk {

std::vector<std::string> hashed_keys(std::string_view prefix, const std::vector<std::string>& keys,
                                     std::string_view hash_tag) {
    std::string head(prefix);
    if (!hash_tag.empty()) {
        head += '{';
        head += hash_tag;
        head += '}';
    }
    std::vector<std::string> hashed;
    hashed.reserve(keys.size());
    for (const std::string& key : keys) {
        std::string& name = hashed.emplace_back();
        // Two hex digits per digest byte, so the appends below need no reallocation.
        name.reserve(head.size() + 2 * Sha256::digest_size);
        name.append(head);
        append_sha256_hex(name, key);
    }
    return hashed;
}

// Sixteen hex digits keep 64 bits of the digest.
std::string hash_tag_of(std::string_view identity) { return sha256_hex(identity).substr(0, 16); }

}  // namespace vesk
