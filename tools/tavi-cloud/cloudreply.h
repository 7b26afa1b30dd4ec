#pragma once

// What every part of the emulated cloud shares: the services and endpoints by name, the error
// codes of the replies, one reply on its way to the client, and the small helpers that make
// and read the services' JSON.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
class DataSink;
} // namespace httplib

enum class Service { Translate, Picture, Storage };
enum class Endpoint { Token, UploadLink, Commit, Query, Cancel, Put, Download, Unknown };

// As the fault rules and the journal name them.
const char* serviceName(Service service);
const char* endpointName(Endpoint endpoint);

// The error codes of the services ("code" of a failed reply, "err_code" of a query).
namespace CloudError {
enum Code {
    ClientHeaderMissing = 10001,
    ContentTypeWrong = 10002,
    DateMalformed = 10003,
    DateSkewed = 10004,
    AuthorizationMalformed = 10005,
    AccessKeyUnknown = 10006,
    SignatureMismatch = 10007,
    CookieMissing = 10008,
    TokenMissing = 10009,
    TokenInvalid = 10010,
    BodyNotObject = 10011,
    UploadLinkFieldInvalid = 10012,
    CommitBodyInvalid = 10013,
    FileUnknown = 10014,
    FileNotUploaded = 10015,
    JobIdMissing = 10016,
    JobUnknown = 10017,
    LimitReached = 10018,
    SizeTooLarge = 10019,
    ControlTokenWrong = 10020,
    RulesInvalid = 10021,
    PathUnknown = 10404,
    InternalError = 10500,
    RecognitionFailed = 20001,
    JobCancelled = 20002,
    RecognitionTimedOut = 20003,
};
} // namespace CloudError

struct Reply
{
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    // A success of the services: the "data" member, written into the body as the reply goes
    // out, so that a fault rule can still change it.
    std::optional<QJsonObject> data;
    // Streamed bodies (result downloads): length and provider.
    size_t streamLength = 0;
    std::function<bool(size_t offset, size_t length, httplib::DataSink& sink)> stream;
    std::vector<std::pair<std::string, std::string>> headers;
    int code = 0;
    QString msg;
    QString verdict = QStringLiteral("ok");
    QString keyPair; // the pair the request was signed with, for the journal
    // The request's body did not arrive whole: nothing is answered, the journal says so.
    bool incomplete = false;
};

// A refusal of the services: {"code", "msg", "data": {}}.
Reply failure(int code, const QString& msg);
// {"code": 0, "msg": "success", "data": data}.
Reply success(const QJsonObject& data);
// A refusal of the storage, an XML error document as S3 writes them.
Reply storageRefusal(int status, const char* code, const QString& message);

std::string jsonText(const QJsonObject& object);
std::string xmlError(const char* code, const QString& message);
// The request body as a JSON object; false when it is not one.
bool jsonObjectBody(const httplib::Request& req, QJsonObject* body);
QByteArray requestHeader(const httplib::Request& req, const char* name);

std::int64_t nowSeconds();
QString randomHex(int bytes);
bool constantTimeEqual(const QByteArray& a, const QByteArray& b);
