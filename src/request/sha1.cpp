/*
 * Computes SHA-1 digests and HMAC-SHA1 codes over a compression routine picked at run time. Sha1
 * hands its input to a BlockDigest, set up with that routine, the five starting words and
 * big-endian length order, and writes the finished words out as 20 bytes. HmacSha1 feeds one
 * padded key block to each of two Sha1 objects at construction; mac() works on copies of them, so
 * one object can sign many messages. Both routines read and leave the state as five words in the
 * order a to e, which makes them interchangeable.
 */
#include "sha1.h"

#include <algorithm>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

using Word = std::uint32_t;

inline Word loadBigEndian(const unsigned char* p)
{
    // Each byte is widened before the shift: as a plain int, a byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    return Word(p[0]) << 24 | Word(p[1]) << 16 | Word(p[2]) << 8 | Word(p[3]);
}

inline void storeBigEndian(unsigned char* p, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        // The highest byte goes first: for 4 bytes, i = 0 shifts by 24 and i = 3 by 0.
        p[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
    }
}

// s must lie between 1 and 31: at 0 the right shift would be by 32, which is undefined for a
// 32-bit word.
inline Word rotateLeft(Word x, int s)
{
    return (x << s) | (x >> (32 - s));
}

void processBlocks(Word* state, const unsigned char* data, std::size_t blocks)
{
    for (; blocks > 0; --blocks, data += Sha1::kBlockBytes) {
        Word w[80];
        for (int i = 0; i < 16; ++i) {
            w[i] = loadBigEndian(data + 4 * i);
        }
        for (int i = 16; i < 80; ++i) {
            w[i] = rotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        }
        Word a = state[0];
        Word b = state[1];
        Word c = state[2];
        Word d = state[3];
        Word e = state[4];
        auto round = [&](Word f, Word k, Word word) {
            // The new a is worked out before the others move, since it needs the old a and e.
            const Word t = rotateLeft(a, 5) + f + e + k + word;
            e = d;
            d = c;
            c = rotateLeft(b, 30);
            b = a;
            a = t;
        };
        for (int i = 0; i < 20; ++i) {
            // Bit by bit, this takes c where b is 1 and d where b is 0.
            round(d ^ (b & (c ^ d)), 0x5a827999, w[i]);
        }
        for (int i = 20; i < 40; ++i) {
            round(b ^ c ^ d, 0x6ed9eba1, w[i]);
        }
        for (int i = 40; i < 60; ++i) {
            // The majority: a bit is 1 where at least two of b, c and d have it.
            round((b & c) | (d & (b | c)), 0x8f1bbcdc, w[i]);
        }
        for (int i = 60; i < 80; ++i) {
            round(b ^ c ^ d, 0xca62c1d6, w[i]);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TAVI_SHA1_INSTRUCTIONS 1

// Lets these functions use the instructions without building the whole program for them, so they
// may run only after hasShaInstructions() has said yes.
#define TAVI_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Group g of a block: rounds 4g to 4g + 3 on words 4g to 4g + 3 (w holds the last four groups'
// words), which come from those of the four groups before it; its e is a of four rounds before
// (previous), rotated.
template <int Function>
TAVI_SHA_TARGET inline void roundGroup(int g, __m128i* w, __m128i& previous, __m128i& abcd)
{
    __m128i& word = w[g % 4];
    // w is a ring of four groups. At g = 5, w[1] still holds words 4 to 7, w[2] 8 to 11, w[3] 12
    // to 15 and w[0] 16 to 19; the new words 20 to 23 replace the oldest, w[1].
    if (g >= 4) {
        word = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(word, w[(g + 1) % 4]), w[(g + 2) % 4]),
            w[(g + 3) % 4]);
    }
    const __m128i ew = _mm_sha1nexte_epu32(previous, word);
    // Saved before the rounds overwrite abcd, because the next group derives its e from it.
    previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, ew, Function);
}

// The same compression with the processor's SHA instructions: four rounds an instruction, the
// message schedule four words at a time: a block in about a fifth of the portable time.
TAVI_SHA_TARGET void processBlocksWithShaInstructions(
    Word* state, const unsigned char* data, std::size_t blocks)
{
    // The block's words big-endian, the first in the highest lane, as the instructions take
    // them; a, b, c, d the same way, e in the highest lane of its own vector.
    const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    // The other lanes must be zero: e is added to w[0] as a whole, so anything in them would
    // change words 1 to 3.
    __m128i e = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += Sha1::kBlockBytes) {
        const __m128i abcdBefore = abcd;
        const __m128i eBefore = e;
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteOrder);
        }
        __m128i previous = abcd;
        // Group 0 stands apart: its e is the state's own value and is added as it is, not made by
        // rotating an earlier a.
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, w[0]), 0);
        // The function number must be a compile-time constant, hence a loop for each: groups 0 to
        // 4 are rounds 0 to 19, groups 5 to 9 rounds 20 to 39, and so on.
        for (int g = 1; g < 5; ++g)
            roundGroup<0>(g, w, previous, abcd);
        for (int g = 5; g < 10; ++g)
            roundGroup<1>(g, w, previous, abcd);
        for (int g = 10; g < 15; ++g)
            roundGroup<2>(g, w, previous, abcd);
        for (int g = 15; g < 20; ++g)
            roundGroup<3>(g, w, previous, abcd);
        // previous holds abcd from before the last four rounds; its a, rotated, is the final e,
        // and the same instruction adds the e the block began with.
        e = _mm_sha1nexte_epu32(previous, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = Word(_mm_extract_epi32(e, 3));
}

bool hasShaInstructions()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    // Both bits are taken out now, because the second query overwrites c.
    const bool ssse3 = c & (1u << 9);
    const bool sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#endif

BlockDigest::Compress compression(Sha1::Compression wanted)
{
#ifdef TAVI_SHA1_INSTRUCTIONS
    // The processor is asked once, at the first call; the static keeps the answer for later ones.
    static const bool accelerated = hasShaInstructions();
    if (wanted == Sha1::Compression::Best && accelerated)
        return processBlocksWithShaInstructions;
#else
    Q_UNUSED(wanted);
#endif
    return processBlocks;
}

constexpr Word kInitialState[5] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };

} // namespace

Sha1::Sha1(Compression compression)
    : m_blocks(::compression(compression), BlockDigest::LengthOrder::BigEndian, kInitialState, 5)
{ }

bool Sha1::hasInstructions()
{
    return ::compression(Compression::Best) != ::compression(Compression::Portable);
}

void Sha1::result(unsigned char (&digest)[kDigestBytes]) const
{
    std::uint32_t words[5];
    m_blocks.finish(words);
    for (int i = 0; i < 5; ++i) {
        storeBigEndian(digest + 4 * i, words[i], 4);
    }
}

QByteArray Sha1::result() const
{
    unsigned char digest[kDigestBytes];
    result(digest);
    return QByteArray(reinterpret_cast<const char*>(digest), kDigestBytes);
}

QByteArray Sha1::hash(const QByteArray& data)
{
    Sha1 sha;
    sha.addData(data);
    return sha.result();
}

HmacSha1::HmacSha1(const QByteArray& key) : m_key(key)
{
    // A key longer than a block is replaced by its digest; a shorter one is padded with zeros.
    const QByteArray block = key.size() > Sha1::kBlockBytes ? Sha1::hash(key) : key;
    char inner[Sha1::kBlockBytes];
    char outer[Sha1::kBlockBytes];
    for (int i = 0; i < Sha1::kBlockBytes; ++i) {
        // Past the key's end k is 0, so a 3-byte key leaves 61 bytes of plain 0x36 or 0x5c. A key
        // of exactly 64 bytes is used as it is.
        const char k = i < block.size() ? block.at(i) : 0;
        inner[i] = char(k ^ 0x36);
        outer[i] = char(k ^ 0x5c);
    }
    m_inner.addData(inner, sizeof inner);
    m_outer.addData(outer, sizeof outer);
}

void HmacSha1::mac(const QByteArray& message, unsigned char (&code)[Sha1::kDigestBytes]) const
{
    Sha1 inner = m_inner;
    inner.addData(message);
    unsigned char innerDigest[Sha1::kDigestBytes];
    inner.result(innerDigest);
    Sha1 outer = m_outer;
    outer.addData(reinterpret_cast<const char*>(innerDigest), sizeof innerDigest);
    outer.result(code);
}

QByteArray HmacSha1::mac(const QByteArray& message) const
{
    unsigned char code[Sha1::kDigestBytes];
    mac(message, code);
    return QByteArray(reinterpret_cast<const char*>(code), Sha1::kDigestBytes);
}
