#include "sha1.h"

#include <algorithm>
#include <cstring>

namespace {

using Word = std::uint32_t;

inline Word loadBigEndian(const unsigned char* p)
{
    return Word(p[0]) << 24 | Word(p[1]) << 16 | Word(p[2]) << 8 | Word(p[3]);
}

inline void storeBigEndian(unsigned char* p, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
    }
}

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
            const Word t = rotateLeft(a, 5) + f + e + k + word;
            e = d;
            d = c;
            c = rotateLeft(b, 30);
            b = a;
            a = t;
        };
        for (int i = 0; i < 20; ++i) {
            round(d ^ (b & (c ^ d)), 0x5a827999, w[i]);
        }
        for (int i = 20; i < 40; ++i) {
            round(b ^ c ^ d, 0x6ed9eba1, w[i]);
        }
        for (int i = 40; i < 60; ++i) {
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

constexpr Word kInitialState[5] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };

} // namespace

Sha1::Sha1() : m_blocks(processBlocks, BlockDigest::LengthOrder::BigEndian, kInitialState, 5) { }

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
