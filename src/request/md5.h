#pragma once

// The MD5 digest (RFC 1321), fed in pieces of any size. The plug-in's own because the job hashes
// whole documents on the host's thread, where Qt's portable C version is the slower part.

#include <QByteArray>

#include <cstddef>
#include <cstdint>

class Md5
{
public:
    static constexpr int kDigestBytes = 16;

    Md5() { reset(); }

    // Starts a new digest, as if nothing had been added.
    void reset();
    void addData(const char* data, std::size_t length);
    void addData(const QByteArray& data) { addData(data.constData(), std::size_t(data.size())); }
    // The 16 bytes of the digest of everything added since reset(); more may be added after.
    QByteArray result() const;

    static QByteArray hash(const QByteArray& data);

private:
    std::uint32_t m_state[4];
    std::uint64_t m_length;
    // The start of a block that is not complete yet.
    unsigned char m_pending[64];
    std::size_t m_pendingLength;
};
