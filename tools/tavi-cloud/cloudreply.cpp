/*
 * Builds the replies that the endpoints hand back, and holds small helpers for JSON, headers, time
 * and random text. Refusals carry their finished body from the start, whereas a success keeps only
 * its data object, which is turned into text later. The functions share no mutable state.
 */
#include "cloudreply.h"

#include "common/jsontext.h"

#include <QDateTime>
#include <QJsonDocument>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

const char* serviceName(Service service)
{
    // Indexed by the enum's value, so the order must match Service; the same holds for Endpoint
    // below.
    static const char* names[] = { "translate", "picture", "storage" };
    return names[int(service)];
}

const char* endpointName(Endpoint endpoint)
{
    static const char* names[]
        = { "token", "upload-link", "commit", "query", "cancel", "put", "download", "unknown" };
    return names[int(endpoint)];
}

Reply failure(int code, const QString& msg)
{
    Reply reply;
    reply.code = code;
    reply.msg = msg;
    reply.verdict = QStringLiteral("refused");
    reply.body = jsonText({ { "code", code }, { "msg", msg }, { "data", QJsonObject() } });
    return reply;
}

Reply success(const QJsonObject& data)
{
    // The body stays empty here; code 0, status 200 and the verdict "ok" come from the
    // initialisers of Reply.
    Reply reply;
    reply.data = data;
    return reply;
}

Reply storageRefusal(int status, const char* code, const QString& message)
{
    Reply reply;
    reply.status = status;
    reply.contentType = "application/xml";
    reply.body = xmlError(code, message);
    reply.verdict = QStringLiteral("refused");
    return reply;
}

std::string jsonText(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::string xmlError(const char* code, const QString& message)
{
    // Only the message is escaped. The code is inserted as it is, so callers must pass plain text
    // without markup characters.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>") + code
        + "</Code><Message>" + message.toHtmlEscaped().toStdString() + "</Message></Error>";
}

bool jsonObjectBody(const httplib::Request& req, QJsonObject* body)
{
    // Text that is not an object leaves an empty object in *body along with the false result.
    const QJsonDocument doc = jsonFromText(QByteArray::fromStdString(req.body));
    *body = doc.object();
    return doc.isObject();
}

QByteArray requestHeader(const httplib::Request& req, const char* name)
{
    return QByteArray::fromStdString(req.get_header_value(name));
}

std::int64_t nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Gives two lower-case digits for each byte, so randomHex(16) is 32 characters long.
QString randomHex(int bytes)
{
    QByteArray buffer(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), bytes);
    return QString::fromLatin1(buffer.toHex());
}

bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // buffers.
    return a.size() == b.size()
        && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}
