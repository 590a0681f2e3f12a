/*
 * Checks the SHA-256 code against fixed digests and against OpenSSL as an independent reference.
 * Tests that name a compression build a fresh hasher for each digest, feed it through update and
 * read it once through finish; the others use the one-call sha256_hex. Compressions reported as
 * unavailable are left out, so a passing run vouches only for those present.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "sha256.hpp"

namespace {

std::string hex_of_digest(vesk::Sha256& hasher) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : hasher.finish()) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

std::string hex_of(const unsigned char* digest, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0f];
    }
    return hex;
}

std::string openssl_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. The call sets size to the digest's real length, 32 bytes,
    // which is less than the buffer holds.
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr), 1);
    return hex_of(digest, size);
}

std::vector<vesk::Sha256::Compression> available_compressions() {
    std::vector<vesk::Sha256::Compression> found;
    for (auto compression : {vesk::Sha256::Compression::portable, vesk::Sha256::Compression::x86_sha}) {
        if (vesk::Sha256::available(compression)) found.push_back(compression);
    }
    return found;
}

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(vesk::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(vesk::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(vesk::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, MillionAFedInUnevenPiecesWithEveryCompression) {
    for (auto compression : available_compressions()) {
        vesk::Sha256 hasher(compression);
        // 997 is not a multiple of the 64-byte block (15 blocks and 37 bytes), so the pieces start
        // at shifting offsets within a block and leave partial blocks to be carried over.
        const std::string piece(997, 'a');
        std::size_t fed = 0;
        while (fed + piece.size() <= 1000000) {
            hasher.update(piece);
            fed += piece.size();
        }
        // 1003 pieces make 999991 bytes, which leaves 9 to feed here.
        hasher.update(std::string(1000000 - fed, 'a'));
        EXPECT_EQ(hex_of_digest(hasher), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
            << "compression " << static_cast<int>(compression);
    }
}

TEST(Sha256, HashesEmbeddedNulBytes) {
    EXPECT_EQ(vesk::sha256_hex(std::string("a\0b", 3)).size(), 64u);
    // A hasher that stopped at the NUL would see only "a" and give equal digests.
    EXPECT_NE(vesk::sha256_hex(std::string("a\0b", 3)), vesk::sha256_hex("a"));
}

TEST(Sha256, EveryCompressionAndTheSharedDigestMatchOpenSslAtEveryLengthAroundABlock) {
    std::string data;
    // The range crosses the points where padding needs another block: 55 bytes plus the marker
    // byte and the 8-byte length fill 64 exactly, and 56 bytes spill over.
    for (std::size_t length = 0; length <= 4 * vesk::Sha256::block_size; ++length) {
        const std::string expected = openssl_hex(data);
        EXPECT_EQ(vesk::sha256_hex(data), expected) << "length " << length;
        for (auto compression : available_compressions()) {
            vesk::Sha256 hasher(compression);
            hasher.update(data);
            EXPECT_EQ(hex_of_digest(hasher), expected)
                << "length " << length << ", compression " << static_cast<int>(compression);
        }
        // Appended last, so that data holds exactly length bytes at the top of each round. The
        // values run 1, 8, 15 and so on, and do not repeat within 256 bytes, so swapped bytes or
        // blocks would change the digest.
        data.push_back(static_cast<char>(length * 7 + 1));
    }
}

}  // namespace
