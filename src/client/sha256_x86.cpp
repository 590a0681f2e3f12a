/*
 * Compresses SHA-256 blocks with the x86 SHA instructions and finds out through CPUID whether the
 * CPU has them. The compression rearranges the eight state words into the two vectors the
 * instructions expect, runs 64 rounds per block in 16 groups of four, and restores the caller's
 * order at the end. On other architectures the query answers false and the compression leaves the
 * state untouched, so callers have to ask first.
 */
#include "sha256_x86.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace vesk {

namespace {

constexpr unsigned cpuid_ssse3 = 1u << 9;    // leaf 1, ECX
constexpr unsigned cpuid_sse4_1 = 1u << 19;  // leaf 1, ECX
constexpr unsigned cpuid_sha = 1u << 29;     // leaf 7 subleaf 0, EBX

bool cpu_has_sha_extensions() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Zero means that the CPU does not offer this leaf, so its feature bits cannot be read.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & cpuid_ssse3) == 0 || (ecx & cpuid_sse4_1) == 0) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & cpuid_sha) != 0;
}

}  // namespace

bool sha256_x86_available() noexcept {
    static const bool available = cpu_has_sha_extensions();
    return available;
}

// The SHA extensions keep the working variables as two vectors, ABEF and CDGH,
// and take the message schedule four words at a time: sha256msg1/sha256msg2
// extend it, sha256rnds2 runs two rounds.
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_x86_compress(std::uint32_t* state, const std::uint8_t* blocks,
                                                                     std::size_t count,
                                                                     const std::uint32_t* round_constants) noexcept {
    // Reverses the bytes within each 32-bit lane: message bytes 01 02 03 04 become the word
    // 0x01020304.
    const __m128i big_endian_words = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // The vector names list the lanes from highest to lowest: loading A, B, C, D leaves A lowest,
    // hence dcba. 0xB1 swaps neighbouring lanes, 0x1B reverses all four.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i schedule[4];
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            // A ring of the last 16 schedule words: group 4 replaces W[0..3] with W[16..19], since
            // nothing later needs the old ones.
            __m128i& words = schedule[group % 4];
            if (group < 4) {
                const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group));
                words = _mm_shuffle_epi8(raw, big_endian_words);
            } else {
                // W[t..t+3] from W[t-16..t-13], W[t-15..t-12], W[t-7..t-4] and W[t-2], W[t-1].
                const __m128i& previous = schedule[(group + 3) % 4];
                const __m128i& before_previous = schedule[(group + 2) % 4];
                __m128i extended = _mm_sha256msg1_epu32(words, schedule[(group + 1) % 4]);
                extended = _mm_add_epi32(extended, _mm_alignr_epi8(previous, before_previous, 4));
                words = _mm_sha256msg2_epu32(extended, previous);
            }
            const __m128i constants = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_constants + 4 * group));
            __m128i message = _mm_add_epi32(words, constants);
            // Two rounds turn the old ABEF into the new CDGH, so only the new ABEF is computed,
            // into the variable that held CDGH. The second call swaps the roles back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            // sha256rnds2 reads only the two low lanes, so the upper two words are moved down.
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    // Undoes the rearrangement made before the loop, so that the state is again stored with A
    // first.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace vesk

#else

namespace vesk {

bool sha256_x86_available() noexcept { return false; }

void sha256_x86_compress(std::uint32_t*, const std::uint8_t*, std::size_t, const std::uint32_t*) noexcept {}

}  // namespace vesk

#endif
