/*
 * Builds signed URLs and checks the signatures that come back, keeping no list of the URLs handed
 * out. uploadUrl and downloadUrl sign the method, path and query values; putSigned and getSigned
 * rebuild that text from the request and compare. Set the port before building a URL.
 */
#include "storageurls.h"

#include "cloudreply.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

StorageUrls::StorageUrls(bool https) : m_https(https), m_secret(randomHex(32).toLatin1()) { }

// HMAC-SHA256 in hex over the three parts joined by line feeds. As the method is one of them, a
// download's signature does not fit a PUT.
QByteArray StorageUrls::signature(
    const QString& method, const QString& path, const QString& extra) const
{
    const QByteArray message
        = (method + QLatin1Char('\n') + path + QLatin1Char('\n') + extra).toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), m_secret.constData(), m_secret.size(),
        reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), digest,
        &length);
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

QString StorageUrls::uploadUrl(const StoredObject& object, std::int64_t expires) const
{
    const QString path = QStringLiteral("/objects/") + object.fileId;
    // putSigned must rebuild exactly this text: expires 1700 and maxLength 5 give 1700, a line
    // feed and 5.
    const QString extra
        = QString::number(expires) + QLatin1Char('\n') + QString::number(object.maxLength);
    return QStringLiteral("%1://127.0.0.1:%2%3?expires=%4&maxlen=%5&sig=%6")
        .arg(m_https ? "https" : "http")
        .arg(m_port)
        .arg(path)
        .arg(expires)
        .arg(object.maxLength)
        .arg(QString::fromLatin1(signature("PUT", path, extra)));
}

QString StorageUrls::downloadUrl(const QString& pathPart, std::int64_t expires) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3?expires=%4&sig=%5")
        .arg(m_https ? "https" : "http")
        .arg(m_port)
        .arg(pathPart)
        .arg(expires)
        .arg(QString::fromLatin1(signature("GET", pathPart, QString::number(expires))));
}

// Works on the query's raw text, so 01700 does not pass for a signed 1700; the caller checks
// whether the time has run out.
bool StorageUrls::putSigned(const QString& path, const QString& expiresText,
    const QString& maxlenText, const QByteArray& sig) const
{
    return !sig.isEmpty()
        && constantTimeEqual(
            sig, signature("PUT", path, expiresText + QLatin1Char('\n') + maxlenText));
}

bool StorageUrls::getSigned(
    const QString& path, const QString& expiresText, const QByteArray& sig) const
{
    return !sig.isEmpty() && constantTimeEqual(sig, signature("GET", path, expiresText));
}

// checkPut reads these values with toString(), which yields an empty string for a number, hence
// the converted maxLength.
QJsonObject StorageUrls::uploadHeaders(const StoredObject& object)
{
    return QJsonObject {
        { "Content-Type", "application/octet-stream" },
        { "x-amz-acl", "private" },
        { "x-amz-content-maxlength", QString::number(object.maxLength) },
        { "x-amz-server-side-encryption", "AES256" },
    };
}
