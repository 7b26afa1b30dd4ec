#pragma once

// SHA-1 (RFC 3174) and HMAC-SHA1 (RFC 2104) for the request signature. The plug-in's own
// because every request is signed: the keyed state of a secret is computed once and kept, so a
// signature costs three compressions, where Qt's HMAC hashes the padded key at every call.

#include "blockdigest.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

class Sha1
{
public:
    static constexpr int kDigestBytes = 20;
    static constexpr int kBlockBytes = 64;

    // Which compression runs: the processor's SHA instructions where it has them, else (and
    // when asked) the portable one.
    enum class Compression { Best, Portable };
    explicit Sha1(Compression compression = Compression::Best);
    // Whether Best uses the processor's instructions here.
    static bool hasInstructions();

    void reset() { m_blocks.reset(); }
    void addData(const char* data, std::size_t length)
    {
        m_blocks.addData(reinterpret_cast<const unsigned char*>(data), length);
    }
    void addData(const QByteArray& data) { addData(data.constData(), std::size_t(data.size())); }
    // The 20 bytes of the digest of everything added since reset(); more may be added after.
    QByteArray result() const;
    void result(unsigned char (&digest)[kDigestBytes]) const;

    static QByteArray hash(const QByteArray& data);

private:
    BlockDigest m_blocks;
};

// HMAC-SHA1 under one key, the key's inner and outer states computed at construction.
class HmacSha1
{
public:
    explicit HmacSha1(const QByteArray& key = QByteArray());

    const QByteArray& key() const { return m_key; }
    // The 20 bytes of the code of message.
    QByteArray mac(const QByteArray& message) const;
    void mac(const QByteArray& message, unsigned char (&code)[Sha1::kDigestBytes]) const;

private:
    QByteArray m_key;
    Sha1 m_inner; // fed the key xor ipad
    Sha1 m_outer; // fed the key xor opad
};
