#pragma once

// The signed URLs of the object storage: the upload link's PUT URL and the result downloads,
// signed with a secret that lives in this process's memory only. The port is known once the
// storage is bound.

#include "objectstore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

class StorageUrls
{
public:
    explicit StorageUrls(bool https);

    void setPort(int port) { m_port = port; }

    QString uploadUrl(const StoredObject& object, std::int64_t expires) const;
    // pathPart: "/results/<job>/<kind>".
    QString downloadUrl(const QString& pathPart, std::int64_t expires) const;
    // Whether sig is the signature of a PUT or a GET of path with its query's values.
    bool putSigned(const QString& path, const QString& expiresText, const QString& maxlenText,
        const QByteArray& sig) const;
    bool getSigned(const QString& path, const QString& expiresText, const QByteArray& sig) const;

    // The headers the upload link tells the client to send, and the PUT must carry.
    static QJsonObject uploadHeaders(const StoredObject& object);

private:
    QByteArray signature(const QString& method, const QString& path, const QString& extra) const;

    const bool m_https;
    const QByteArray m_secret;
    int m_port = 0;
};
