/*
 * Hashes data with SHA-256 and writes digests as lowercase hexadecimal. A hasher carries eight
 * state words, a buffer for one unfinished block and a count of message bits: update sends whole
 * blocks to transform and buffers the remainder, and finish pads, compresses the last one or two
 * blocks and writes the state out. Whether transform uses the x86 instructions or the portable
 * rounds is settled at construction. The one-shot digest function chooses between this class and
 * OpenSSL by what the CPU offers, and both hexadecimal functions rest on it.
 */
#include "sha256.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "sha256_x86.hpp"

namespace vesk {

namespace {

// Shared by both compressions: the portable rounds read one constant per round, the x86 code four
// at a time, so the order matters to both.
constexpr std::array<std::uint32_t, 64> round_constants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> initial_state = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must lie between 1 and 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// word.
constexpr std::uint32_t ROTR(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }
constexpr std::uint32_t CH(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return (x & y) ^ (~x & z); }
constexpr std::uint32_t MAJ(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept {
    return (x & y) ^ (x & z) ^ (y & z);
}
constexpr std::uint32_t EP0(std::uint32_t x) noexcept { return ROTR(x, 2) ^ ROTR(x, 13) ^ ROTR(x, 22); }
constexpr std::uint32_t EP1(std::uint32_t x) noexcept { return ROTR(x, 6) ^ ROTR(x, 11) ^ ROTR(x, 25); }
constexpr std::uint32_t SIG0(std::uint32_t x) noexcept { return ROTR(x, 7) ^ ROTR(x, 18) ^ (x >> 3); }
constexpr std::uint32_t SIG1(std::uint32_t x) noexcept { return ROTR(x, 17) ^ ROTR(x, 19) ^ (x >> 10); }

template <typename Word>
void store_big_endian(std::uint8_t* bytes, Word value) noexcept {
    // The first byte gets the largest shift: a 32-bit word is shifted by 24, 16, 8 and 0, so
    // 0x01020304 is stored as 01 02 03 04.
    for (std::size_t i = 0; i < sizeof(Word); ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(Word) - 1 - i)));
    }
}

// Each byte is widened before its shift; left as a promoted signed int, a byte of 0x80 or more
// shifted by 24 would reach the sign bit.
std::uint32_t load_big_endian(const std::uint8_t* bytes) noexcept {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

}  // namespace

bool Sha256::available(Compression compression) noexcept {
    return compression == Compression::portable || sha256_x86_available();
}

Sha256::Compression Sha256::fastest() noexcept {
    return sha256_x86_available() ? Compression::x86_sha : Compression::portable;
}

// The check here is what lets transform run the x86 code without asking the CPU again for each
// block.
Sha256::Sha256(Compression compression) noexcept
    : compression_(available(compression) ? compression : Compression::portable), state_(initial_state) {}

void Sha256::transform(const std::uint8_t* block) noexcept {
    if (compression_ == Compression::x86_sha) {
        sha256_x86_compress(state_.data(), block, 1, round_constants.data());
        return;
    }
    std::array<std::uint32_t, 64> schedule;
    for (std::size_t i = 0; i < 16; ++i) schedule[i] = load_big_endian(block + 4 * i);
    for (std::size_t i = 16; i < 64; ++i) {
        // Sums wrap modulo 2^32, as SHA-256 requires. The first derived word, 16, comes from words
        // 14, 9, 1 and 0.
        schedule[i] = SIG1(schedule[i - 2]) + schedule[i - 7] + SIG0(schedule[i - 15]) + schedule[i - 16];
    }

    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + EP1(e) + CH(e, f, g) + round_constants[i] + schedule[i];
        const std::uint32_t t2 = EP0(a) + MAJ(a, b, c);
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the state from before the block chains the blocks: the result depends on all blocks
    // so far, in order.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::update(const std::uint8_t* data, std::size_t length) noexcept {
    // Counted in bits because finish stores the length that way; 3 bytes count as 24.
    message_bits_ += static_cast<std::uint64_t>(length) * 8;
    while (length > 0) {
        // Whole blocks are compressed straight from the caller's memory, but only while nothing is
        // buffered; otherwise they would overtake the earlier bytes.
        if (buffered_ == 0 && length >= block_size) {
            transform(data);
            data += block_size;
            length -= block_size;
            continue;
        }
        // With 10 bytes buffered and 100 given, 54 fill the buffer and are compressed, and the
        // remaining 46 are buffered on the next pass.
        const std::size_t take = std::min(block_size - buffered_, length);
        std::copy(data, data + take, buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_));
        buffered_ += take;
        data += take;
        length -= take;
        // A full buffer is emptied at once, so fewer than 64 bytes are held between calls and
        // finish has room for its marker byte.
        if (buffered_ == block_size) {
            transform(buffer_.data());
            buffered_ = 0;
        }
    }
}

void Sha256::update(std::string_view data) noexcept {
    update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

Sha256::Digest Sha256::finish() noexcept {
    constexpr std::size_t length_offset = block_size - 8;
    const std::uint64_t bits = message_bits_;
    buffer_[buffered_++] = 0x80;
    // The last 8 bytes of the final block hold the length. With 55 bytes buffered the marker makes
    // 56 and one block is enough; with 56 it makes 57, so this block is filled with zeros and the
    // length goes into another.
    if (buffered_ > length_offset) {
        std::memset(buffer_.data() + buffered_, 0, block_size - buffered_);
        transform(buffer_.data());
        buffered_ = 0;
    }
    std::memset(buffer_.data() + buffered_, 0, length_offset - buffered_);
    store_big_endian(buffer_.data() + length_offset, bits);
    transform(buffer_.data());

    Digest digest;
    for (std::size_t word = 0; word < state_.size(); ++word) store_big_endian(digest.data() + 4 * word, state_[word]);
    return digest;
}

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// False when OpenSSL could not make the digest (no provider offers SHA-256).
bool openssl_digest(std::string_view data, Sha256::Digest& digest) noexcept {
    // Fetched once, and one context per thread: both are slow to make.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // A failed fetch is not tried again: the static keeps its null for the life of the process.
    if (algorithm == nullptr) return false;
    thread_local const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    unsigned int length = 0;
    return context && EVP_DigestInit_ex2(context.get(), algorithm, nullptr) == 1 &&
           EVP_DigestUpdate(context.get(), data.data(), data.size()) == 1 &&
           EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
}

}  // namespace

Sha256::Digest sha256_digest(std::string_view data) {
    if (Sha256::fastest() == Sha256::Compression::portable) {
        Sha256::Digest digest;
        // When OpenSSL fails, a partly written digest is dropped and the message is hashed afresh
        // below.
        if (openssl_digest(data, digest)) return digest;
    }
    Sha256 hasher;
    hasher.update(data);
    return hasher.finish();
}

namespace {

// "000102...ff": the two hexadecimal digits of every byte value.
constexpr std::array<char, 512> hex_pairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        // The high digit comes first: byte 0x2a is 42, so its digits '2' and 'a' stand at
        // positions 84 and 85.
        pairs[2 * byte] = digits[byte >> 4];
        pairs[2 * byte + 1] = digits[byte & 0x0f];
    }
    return pairs;
}();

}  // namespace

void append_sha256_hex(std::string& out, std::string_view data) {
    // The digest is taken before out grows, so data may be a view into out itself.
    const Sha256::Digest digest = sha256_digest(data);
    const std::size_t start = out.size();
    out.resize(start + 2 * Sha256::digest_size);
    char* hex = out.data() + start;
    for (std::uint8_t byte : digest) {
        std::memcpy(hex, hex_pairs.data() + 2 * byte, 2);
        hex += 2;
    }
}

std::string sha256_hex(std::string_view data) {
    std::string hex;
    append_sha256_hex(hex, data);
    return hex;
}

}  // namespace vesk
