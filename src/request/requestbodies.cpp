/*
 * Each body builder appends fixed JSON fragments and its strings to a byte buffer, with
 * appendPlain checking every string as it copies it. The first string that fails the check makes
 * the builder drop that buffer and build the whole body again as a QJsonObject. Both routes must
 * give the same bytes, so a key added to one belongs in the other, at its sorted place.
 */
#include "requestbodies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Appends text in quotes when QJsonDocument would write it unchanged: printable ASCII but the
// quote and the backslash. False for any other text.
bool appendPlain(QByteArray& out, const QString& text)
{
    const int start = out.size();
    // One byte per character plus two quotes: "en" appended at offset 10 makes the size 14. Empty
    // text gives just the quotes.
    out.resize(start + text.size() + 2);
    char* at = out.data() + start;
    *at++ = '"';
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == '"' || u == '\\') {
            // The buffer already has its new size but is only partly filled, so the caller must
            // discard it.
            return false;
        }
        *at++ = char(u);
    }
    *at = '"';
    return true;
}

QJsonObject filesOf(const QString& fileId)
{
    return QJsonObject { { QStringLiteral("files"),
        QJsonArray { QJsonObject { { QStringLiteral("file_id"), fileId } } } } };
}

// The largest size that QJsonDocument writes as the integer itself: beyond it a double
// holding the size is written rounded.
constexpr qint64 kExactSize = qint64(1) << 53;

} // namespace

QByteArray uploadLinkBody(const QString& md5, const QString& name, qint64 size)
{
    QByteArray bytes;
    // Exactly enough for a 32-digit md5 and a 16-digit size: 13 + 34 + 14 + 2 + 14 + 16 + 3 = 96,
    // plus the name.
    bytes.reserve(96 + name.size());
    bytes += "{\n    \"md5\": ";
    if (appendPlain(bytes, md5)) {
        bytes += ",\n    \"name\": ";
        if (appendPlain(bytes, name) && size >= 0 && size <= kExactSize) {
            bytes += ",\n    \"size\": ";
            bytes += QByteArray::number(size);
            bytes += "\n}\n";
            return bytes;
        }
    }
    // Also reached for a negative or too large size, after both strings passed.
    const QJsonObject body { { QStringLiteral("name"), name }, { QStringLiteral("md5"), md5 },
        { QStringLiteral("size"), double(size) } };
    return QJsonDocument(body).toJson(QJsonDocument::Indented);
}

QByteArray translateCommitBody(
    const QString& fileId, const QString& etype, const QString& transType)
{
    QByteArray bytes;
    bytes.reserve(128 + fileId.size());
    bytes += "{\"ext_info\":{\"etype\":";
    if (appendPlain(bytes, etype)) {
        bytes += ",\"transtype\":";
        if (appendPlain(bytes, transType)) {
            bytes += "},\"files\":[{\"file_id\":";
            if (appendPlain(bytes, fileId)) {
                bytes += "}]}";
                return bytes;
            }
        }
    }
    // QJsonObject keeps its keys sorted, so "ext_info" is written before "files" although inserted
    // later.
    QJsonObject body = filesOf(fileId);
    body.insert(QStringLiteral("ext_info"),
        QJsonObject {
            { QStringLiteral("etype"), etype }, { QStringLiteral("transtype"), transType } });
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray pictureCommitBody(const QString& fileId, const QString& egType, bool isMergeContent)
{
    QByteArray bytes;
    bytes.reserve(128 + fileId.size() + egType.size());
    bytes += "{\"ext_info\":{\"eg_type\":";
    if (appendPlain(bytes, egType)) {
        // The flag is a bare JSON boolean, without quotes.
        bytes += isMergeContent ? ",\"is_merge_content\":true},\"files\":[{\"file_id\":"
                                : ",\"is_merge_content\":false},\"files\":[{\"file_id\":";
        if (appendPlain(bytes, fileId)) {
            bytes += "}]}";
            return bytes;
        }
    }
    QJsonObject body = filesOf(fileId);
    body.insert(QStringLiteral("ext_info"),
        QJsonObject { { QStringLiteral("eg_type"), egType },
            { QStringLiteral("is_merge_content"), isMergeContent } });
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}
