#pragma once

// The MD5 digest (RFC 1321), fed in pieces of any size. The plug-in's own because the job hashes
// whole documents on the host's thread, where Qt's portable C version is the slower part.

#include "blockdigest.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

class Md5
{
public:
    static constexpr int kDigestBytes = 16;

    Md5();

    // Starts a new digest, as if nothing had been added.
    void reset() { m_blocks.reset(); }
    void addData(const char* data, std::size_t length)
    {
        m_blocks.addData(reinterpret_cast<const unsigned char*>(data), length);
    }
    void addData(const QByteArray& data) { addData(data.constData(), std::size_t(data.size())); }
    // The 16 bytes of the digest of everything added since reset(); more may be added after.
    QByteArray result() const;

    static QByteArray hash(const QByteArray& data);

private:
    BlockDigest m_blocks;
};
