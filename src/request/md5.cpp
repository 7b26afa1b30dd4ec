#include "md5.h"

#include <algorithm>
#include <cstring>

namespace {

using Word = std::uint32_t;

// Byte by byte, so that any alignment and either byte order are fine; compilers turn this into
// one load on a little-endian machine.
inline Word loadLittleEndian(const unsigned char* p)
{
    return Word(p[0]) | Word(p[1]) << 8 | Word(p[2]) << 16 | Word(p[3]) << 24;
}

inline void storeLittleEndian(unsigned char* p, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

template <int S> inline Word rotateLeft(Word x)
{
    static_assert(S > 0 && S < 32, "a shift by 32 would be undefined");
    return (x << S) | (x >> (32 - S));
}

// Each step is a = b + ((a + f(b, c, d) + word + constant) <<< S). The terms that do not depend
// on b, the value computed by the step just before, are added first so that they overlap with
// that step; what is left after b is known is as short as each function allows.

template <int S> inline void stepF(Word& a, Word b, Word c, Word d, Word wordAndConstant)
{
    // (b & c) | (~b & d): where b is set take c, else d.
    a += wordAndConstant;
    a += d ^ (b & (c ^ d));
    a = rotateLeft<S>(a) + b;
}

template <int S> inline void stepG(Word& a, Word b, Word c, Word d, Word wordAndConstant)
{
    // (b & d) | (c & ~d): the two halves share no bit, so they can be added one at a time.
    a += wordAndConstant;
    a += c & ~d;
    a += b & d;
    a = rotateLeft<S>(a) + b;
}

template <int S> inline void stepH(Word& a, Word b, Word c, Word d, Word wordAndConstant)
{
    a += wordAndConstant;
    a += b ^ (c ^ d);
    a = rotateLeft<S>(a) + b;
}

template <int S> inline void stepI(Word& a, Word b, Word c, Word d, Word wordAndConstant)
{
    a += wordAndConstant;
    a += c ^ (b | ~d);
    a = rotateLeft<S>(a) + b;
}

void processBlocks(Word* state, const unsigned char* data, std::size_t blocks)
{
    Word a = state[0];
    Word b = state[1];
    Word c = state[2];
    Word d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        Word x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = loadLittleEndian(data + 4 * i);
        }
        const Word aa = a;
        const Word bb = b;
        const Word cc = c;
        const Word dd = d;

        // The constants are the integer parts of 2^32 * |sin(i)|, i = 1..64, in radians.
        stepF<7>(a, b, c, d, x[0] + 0xd76aa478);
        stepF<12>(d, a, b, c, x[1] + 0xe8c7b756);
        stepF<17>(c, d, a, b, x[2] + 0x242070db);
        stepF<22>(b, c, d, a, x[3] + 0xc1bdceee);
        stepF<7>(a, b, c, d, x[4] + 0xf57c0faf);
        stepF<12>(d, a, b, c, x[5] + 0x4787c62a);
        stepF<17>(c, d, a, b, x[6] + 0xa8304613);
        stepF<22>(b, c, d, a, x[7] + 0xfd469501);
        stepF<7>(a, b, c, d, x[8] + 0x698098d8);
        stepF<12>(d, a, b, c, x[9] + 0x8b44f7af);
        stepF<17>(c, d, a, b, x[10] + 0xffff5bb1);
        stepF<22>(b, c, d, a, x[11] + 0x895cd7be);
        stepF<7>(a, b, c, d, x[12] + 0x6b901122);
        stepF<12>(d, a, b, c, x[13] + 0xfd987193);
        stepF<17>(c, d, a, b, x[14] + 0xa679438e);
        stepF<22>(b, c, d, a, x[15] + 0x49b40821);

        stepG<5>(a, b, c, d, x[1] + 0xf61e2562);
        stepG<9>(d, a, b, c, x[6] + 0xc040b340);
        stepG<14>(c, d, a, b, x[11] + 0x265e5a51);
        stepG<20>(b, c, d, a, x[0] + 0xe9b6c7aa);
        stepG<5>(a, b, c, d, x[5] + 0xd62f105d);
        stepG<9>(d, a, b, c, x[10] + 0x02441453);
        stepG<14>(c, d, a, b, x[15] + 0xd8a1e681);
        stepG<20>(b, c, d, a, x[4] + 0xe7d3fbc8);
        stepG<5>(a, b, c, d, x[9] + 0x21e1cde6);
        stepG<9>(d, a, b, c, x[14] + 0xc33707d6);
        stepG<14>(c, d, a, b, x[3] + 0xf4d50d87);
        stepG<20>(b, c, d, a, x[8] + 0x455a14ed);
        stepG<5>(a, b, c, d, x[13] + 0xa9e3e905);
        stepG<9>(d, a, b, c, x[2] + 0xfcefa3f8);
        stepG<14>(c, d, a, b, x[7] + 0x676f02d9);
        stepG<20>(b, c, d, a, x[12] + 0x8d2a4c8a);

        stepH<4>(a, b, c, d, x[5] + 0xfffa3942);
        stepH<11>(d, a, b, c, x[8] + 0x8771f681);
        stepH<16>(c, d, a, b, x[11] + 0x6d9d6122);
        stepH<23>(b, c, d, a, x[14] + 0xfde5380c);
        stepH<4>(a, b, c, d, x[1] + 0xa4beea44);
        stepH<11>(d, a, b, c, x[4] + 0x4bdecfa9);
        stepH<16>(c, d, a, b, x[7] + 0xf6bb4b60);
        stepH<23>(b, c, d, a, x[10] + 0xbebfbc70);
        stepH<4>(a, b, c, d, x[13] + 0x289b7ec6);
        stepH<11>(d, a, b, c, x[0] + 0xeaa127fa);
        stepH<16>(c, d, a, b, x[3] + 0xd4ef3085);
        stepH<23>(b, c, d, a, x[6] + 0x04881d05);
        stepH<4>(a, b, c, d, x[9] + 0xd9d4d039);
        stepH<11>(d, a, b, c, x[12] + 0xe6db99e5);
        stepH<16>(c, d, a, b, x[15] + 0x1fa27cf8);
        stepH<23>(b, c, d, a, x[2] + 0xc4ac5665);

        stepI<6>(a, b, c, d, x[0] + 0xf4292244);
        stepI<10>(d, a, b, c, x[7] + 0x432aff97);
        stepI<15>(c, d, a, b, x[14] + 0xab9423a7);
        stepI<21>(b, c, d, a, x[5] + 0xfc93a039);
        stepI<6>(a, b, c, d, x[12] + 0x655b59c3);
        stepI<10>(d, a, b, c, x[3] + 0x8f0ccc92);
        stepI<15>(c, d, a, b, x[10] + 0xffeff47d);
        stepI<21>(b, c, d, a, x[1] + 0x85845dd1);
        stepI<6>(a, b, c, d, x[8] + 0x6fa87e4f);
        stepI<10>(d, a, b, c, x[15] + 0xfe2ce6e0);
        stepI<15>(c, d, a, b, x[6] + 0xa3014314);
        stepI<21>(b, c, d, a, x[13] + 0x4e0811a1);
        stepI<6>(a, b, c, d, x[4] + 0xf7537e82);
        stepI<10>(d, a, b, c, x[11] + 0xbd3af235);
        stepI<15>(c, d, a, b, x[2] + 0x2ad7d2bb);
        stepI<21>(b, c, d, a, x[9] + 0xeb86d391);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

constexpr std::uint32_t kInitialState[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };

} // namespace

Md5::Md5() : m_blocks(processBlocks, BlockDigest::LengthOrder::LittleEndian, kInitialState, 4) { }

QByteArray Md5::result() const
{
    std::uint32_t words[4];
    m_blocks.finish(words);
    QByteArray digest(kDigestBytes, Qt::Uninitialized);
    auto out = reinterpret_cast<unsigned char*>(digest.data());
    for (int i = 0; i < 4; ++i) {
        storeLittleEndian(out + 4 * i, words[i], 4);
    }
    return digest;
}

QByteArray Md5::hash(const QByteArray& data)
{
    Md5 md5;
    md5.addData(data);
    return md5.result();
}
