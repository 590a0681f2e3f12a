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

    // How the blocks are compressed: portable C++, or the x86 SHA instructions.
    enum class Compression { portable, x86_sha };
    static bool available(Compression compression) noexcept;
    // The fastest of them this CPU runs.
    static Compression fastest() noexcept;

    // One this CPU lacks falls back to portable.
    explicit Sha256(Compression compression = fastest()) noexcept;
    void update(const std::uint8_t* data, std::size_t length) noexcept;
    void update(std::string_view data) noexcept;
    // Pads the message and returns its digest; the object is spent afterwards.
    Digest finish() noexcept;

private:
    void transform(const std::uint8_t* block) noexcept;

    Compression compression_;
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, block_size> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t message_bits_ = 0;
};

// The SHA-256 digest of `data`. Where the CPU has SHA instructions, Sha256's
// with them: a short key's digest then costs no more than OpenSSL's set-up for
// one. Elsewhere OpenSSL's, whose vector code beats the portable code, or the
// portable code when OpenSSL offers no SHA-256. Thread-safe.
Sha256::Digest sha256_digest(std::string_view data);

// The SHA-256 digest of `data` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);
// The same, appended to `out`.
void append_sha256_hex(std::string& out, std::string_view data);

}  // namespace vesk
