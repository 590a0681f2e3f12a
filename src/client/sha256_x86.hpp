#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// True when this CPU has the x86 SHA extensions (and the SSSE3 and SSE4.1
// that their use needs); checked once.
bool sha256_x86_available() noexcept;

// Runs SHA-256's compression over `count` 64-byte blocks, updating `state`
// (the eight working words, A first), with the x86 SHA instructions. Only
// when sha256_x86_available().
void sha256_x86_compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count,
                         const std::uint32_t* round_constants) noexcept;

}  // namespace vesk
