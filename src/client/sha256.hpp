#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// SHA-256 (FIPS 180-4), fed in pieces of any size.
class Sha256 {
public:
    static constexpr std::size_t digest_size = 32;
    static constexpr std::size_t block_size = 64;
    using Digest = std::array<std::uint8_t, digest_size>;

    Sha256() noexcept;
    void update(const std::uint8_t* data, std::size_t length) noexcept;
    void update(std::string_view data) noexcept;
    // Pads the message and returns its digest; the object is spent afterwards.
    Digest finish() noexcept;

private:
    void transform(const std::uint8_t* block) noexcept;

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, block_size> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t message_bits_ = 0;
};

// The SHA-256 digest of `data`: OpenSSL's, which uses the CPU's SHA
// instructions where there are some (a short key's digest in a fifth of the
// portable code's time), or Sha256's when OpenSSL offers none. Thread-safe.
Sha256::Digest sha256_digest(std::string_view data);

// The SHA-256 digest of `data` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);
// The same, appended to `out`.
void append_sha256_hex(std::string& out, std::string_view data);

}  // namespace vesk
