#include <gtest/gtest.h>

#include <string>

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

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(vesk::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(vesk::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(vesk::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, MillionAFedInUnevenPieces) {
    vesk::Sha256 hasher;
    const std::string piece(997, 'a');
    std::size_t fed = 0;
    while (fed + piece.size() <= 1000000) {
        hasher.update(piece);
        fed += piece.size();
    }
    hasher.update(std::string(1000000 - fed, 'a'));
    EXPECT_EQ(hex_of_digest(hasher), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, HashesEmbeddedNulBytes) {
    EXPECT_EQ(vesk::sha256_hex(std::string("a\0b", 3)).size(), 64u);
    EXPECT_NE(vesk::sha256_hex(std::string("a\0b", 3)), vesk::sha256_hex("a"));
}

TEST(Sha256, SharedDigestMatchesThePortableCodeAtEveryLengthAroundABlock) {
    std::string data;
    for (std::size_t length = 0; length <= 3 * vesk::Sha256::block_size; ++length) {
        vesk::Sha256 hasher;
        hasher.update(data);
        EXPECT_EQ(vesk::sha256_hex(data), hex_of_digest(hasher)) << "length " << length;
        data.push_back(static_cast<char>(length * 7 + 1));
    }
}

}  // namespace
