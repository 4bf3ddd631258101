#include "transfer/ZipArchive.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TQ_CRC32_CLMUL 1
#endif

namespace {

// Slicing-by-8 tables for the reflected polynomial 0xEDB88320.
struct Tables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    Tables()
    {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (std::size_t s = 1; s < 8; ++s)
            for (std::size_t i = 0; i < 256; ++i)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

Tables const& tables()
{
    static Tables const tbl;
    return tbl;
}

// Works on the inverted register value (no pre- or post-inversion here).
std::uint32_t crcTables(std::uint32_t crc, unsigned char const* p, std::size_t size)
{
    auto const& t = tables().t;
    while (size >= 8) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
              t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#ifdef TQ_CRC32_CLMUL

// Carry-less multiplication folding (the method of Intel's white paper "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ"), with its constants for the
// bit-reflected ZIP polynomial: x^(4*128+32) and x^(4*128-32) mod P for folding four lanes,
// x^(128+32) and x^(128-32) mod P for one lane, x^64 mod P, then P and floor(x^64 / P) for
// the Barrett reduction. Takes whole 16-byte blocks, at least four of them.
#define TQ_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

TQ_CLMUL_TARGET inline __m128i load16(unsigned char const* q)
{
    return _mm_loadu_si128(reinterpret_cast<__m128i const*>(q));
}

// Moves `x` 128 (or 512) bits further along the message and adds `next`.
TQ_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

TQ_CLMUL_TARGET std::uint32_t crcFold(std::uint32_t crc, unsigned char const* p, std::size_t blocks)
{
    __m128i const fold4 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    __m128i const fold1 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    __m128i const fold64 = _mm_set_epi64x(0, 0x0163cd6124);
    __m128i const barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i const low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i a = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i b = load16(p + 16);
    __m128i c = load16(p + 32);
    __m128i d = load16(p + 48);
    p += 64;
    blocks -= 4;
    for (; blocks >= 4; blocks -= 4, p += 64) {
        a = fold(a, fold4, load16(p));
        b = fold(b, fold4, load16(p + 16));
        c = fold(c, fold4, load16(p + 32));
        d = fold(d, fold4, load16(p + 48));
    }
    a = fold(a, fold1, b);
    a = fold(a, fold1, c);
    a = fold(a, fold1, d);
    for (; blocks; --blocks, p += 16)
        a = fold(a, fold1, load16(p));

    // 128 -> 64 bits.
    __m128i x = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, fold1, 0x10));
    // 64 -> 32 bits.
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), fold64, 0x00));
    // Barrett reduction.
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), barrett, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

bool haveClmul()
{
    static bool const have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}

#endif

} // namespace

std::uint32_t zipCrc32(std::uint32_t crc, void const* data, std::size_t size)
{
    auto const* p = static_cast<unsigned char const*>(data);
    crc = ~crc;
#ifdef TQ_CRC32_CLMUL
    if (size >= 64 && haveClmul()) {
        std::size_t const blocks = size / 16;
        crc = crcFold(crc, p, blocks);
        p += blocks * 16;
        size -= blocks * 16;
    }
#endif
    return ~crcTables(crc, p, size);
}
