#pragma once

// The JSON bodies of the signed requests, byte for byte as QJsonDocument writes them (keys in
// order, its indentation, its escaping). Bodies whose strings all need no escaping are written
// directly; any other goes through QJsonDocument.

#include <QByteArray>
#include <QString>

// The upload-link request, indented.
QByteArray uploadLinkBody(const QString& md5, const QString& name, qint64 size);
// The translation commit, compact.
QByteArray translateCommitBody(
    const QString& fileId, const QString& etype, const QString& transType);
// The picture commit, compact.
QByteArray pictureCommitBody(const QString& fileId, const QString& egType, bool isMergeContent);
