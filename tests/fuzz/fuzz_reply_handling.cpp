// The request manager's reply handling with any status, transfer error and body, for every
// request kind: a matched reply comes out as exactly one signal of its own kind, with its
// serial and a record that follows the reply rules; an unmatched one emits nothing.

#include <common/jsontext.h>
#include <request/krequesttavimanager.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Registers a pending request of a fuzzed kind, feeds the manager a made-up reply and checks the
// signals that come out. The manager subclass records each emission as it happens, so the list is
// complete when the dispatch returns. The record is then compared with a second, independent
// statement of the reply rules, worked out from the status, the error and the body. The manager is
// static and keeps its pending list between inputs, so each input must leave that list empty. A
// broken rule aborts the run with the kind and codes printed.
[[noreturn]] void fail(const char* what, int kind, const ST_ReplayData& record)
{
    std::fprintf(stderr, "kind %d: %s (resultCode %d, httpStatus %d, networkError %d)\n", kind,
        what, record.resultCode, record.httpStatus, record.networkError);
    std::abort();
}

// The expected message ends at the first NUL: a body of "ab", NUL, "cd" gives "ab".
QString bodyText(const QByteArray& body)
{
    const int zero = body.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? body : body.left(zero));
}

// Reaches the dispatcher and the pending list as the request operations fill it.
class Manager : public KRequestTaviManager
{
public:
    // The numbers must equal the RequestKind values, because the fuzzed number is cast to that
    // type when registering and compared with the noted one afterwards. The lambdas are called
    // directly by the emit, with no event loop in between.
    Manager() : KRequestTaviManager(nullptr)
    {
        connect(this, &KRequestTaviManager::sigGetToken, [this](auto s, auto r) { note(0, s, r); });
        connect(
            this, &KRequestTaviManager::sigUploadLink, [this](auto s, auto r) { note(1, s, r); });
        connect(
            this, &KRequestTaviManager::sigUploadLinkV2, [this](auto s, auto r) { note(2, s, r); });
        connect(this, &KRequestTaviManager::sigUpload, [this](auto s, auto r) { note(3, s, r); });
        connect(this, &KRequestTaviManager::sigDownload, [this](auto s, auto r) { note(4, s, r); });
        connect(this, &KRequestTaviManager::sigCommit, [this](auto s, auto r) { note(5, s, r); });
        connect(this, &KRequestTaviManager::sigQuery, [this](auto s, auto r) { note(6, s, r); });
        connect(this, &KRequestTaviManager::sigCancel, [this](auto s, auto r) { note(7, s, r); });
    }

    // Enters a serial in the pending list without making a request, so nothing goes to the
    // network.
    void expect(const NivraSerial& serial, RequestKind kind) { appendPending(serial, kind); }
    void dispatch(const NivraReply& reply) { onRequestFinished(reply); }

    struct Emission
    {
        int kind;
        NivraSerial serial;
        ST_ReplayData record;
    };
    QList<Emission> emissions;

private:
    void note(int kind, const NivraSerial& serial, const ST_ReplayData& record)
    {
        emissions.append({ kind, serial, record });
    }
};

// The order of the branches is the precedence of the rules: the first that applies settles the
// result and returns, so moving one changes what is expected of replies that fit several.
void checkRecord(int kind, const NivraReply& reply, const ST_ReplayData& r, const QString& token)
{
    const int status = reply.getHTTPStatusCode();
    const int error = reply.getError();
    const QByteArray& body = reply.getData();
    // Uploads have rules of their own: any 2xx counts as stored, a refusal keeps its status as the
    // result (403 gives 403), and no request info or data is attached.
    if (kind == Upload) {
        if (r.requestInfo.isValid() || r.data.isValid())
            fail("an upload record with request info or data", kind, r);
        // Status 0 means a failed transfer even without an error, and an error outweighs the
        // status: 200 with an error set still gives -1 or -5.
        if (status == 0 || error != 0) {
            // Memory running out is -5, any other failed transfer -1.
            const int expected = error == NivraOutOfMemoryError ? -5 : -1;
            if (r.resultCode != expected || r.httpStatus != status || r.networkError != error
                || r.message != bodyText(body))
                fail("a failed transfer not reported as -1 (or -5 for memory)", kind, r);
        } else if (status >= 200 && status < 300) {
            if (r.resultCode != 0)
                fail("a 2xx upload not reported as stored", kind, r);
        } else if (r.resultCode != status || r.message != bodyText(body)) {
            fail("a refused upload without its status", kind, r);
        }
        return;
    }
    if (r.httpStatus != status || r.networkError != error)
        fail("status or error not carried", kind, r);
    const QJsonObject info = r.requestInfo.toJsonObject();
    if (!info.contains(QStringLiteral("url")) || !info.contains(QStringLiteral("method")))
        fail("no request info", kind, r);
    // Checked before the status, so it holds for a 200 as well. The message is the client's error
    // string here, not the body as in the failure below.
    if (error == NivraOutOfMemoryError) {
        // The body did not fit: no result, in the client's words.
        if (r.resultCode != -5 || r.message != reply.getErrorString() || r.data.isValid())
            fail("memory running out not reported as -5", kind, r);
        return;
    }
    // Narrower than for uploads: only 200 and 201 pass, so a 204 is -1 here but stored there.
    if (error != 0 || (status != 200 && status != 201)) {
        if (r.resultCode != -1 || r.message != bodyText(body) || r.data.isValid())
            fail("an HTTP failure not reported as -1", kind, r);
        return;
    }
    // A download's body is the file itself, so it is compared byte for byte and must be dealt with
    // before the JSON parsing, which would reject most files.
    if (kind == Download) {
        if (r.resultCode != 0 || r.data.toByteArray() != body)
            fail("a download without its body", kind, r);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = jsonFromText(body, &parseError);
    const QJsonObject object = document.object();
    // An object without "code" is as unusable as text that does not parse; both give -3 and no
    // data.
    if (body.isEmpty() || parseError.error != QJsonParseError::NoError || !document.isObject()
        || !object.contains(QStringLiteral("code"))) {
        if (r.resultCode != -3 || r.data.isValid())
            fail("an unusable body not reported as -3", kind, r);
        return;
    }
    // toInt() gives 0 for anything that is not a whole number, so a "code" of "7" in quotes is
    // held to the success rules.
    const int code = object.value(QStringLiteral("code")).toInt();
    if (code != 0) {
        if (r.resultCode != code || r.data.isValid()
            || r.message != object.value(QStringLiteral("msg")).toString())
            fail("a reported failure not carried", kind, r);
        return;
    }
    if (r.resultCode != 0 || !r.data.isValid())
        fail("a success without data", kind, r);
    // A missing or mistyped "data" reads as an empty object, so the token or job id expected below
    // is then an empty string, while the record's data must still be valid.
    const QJsonObject data = object.value(QStringLiteral("data")).toObject();
    switch (kind) {
    // The token must arrive in the record and also be kept by the manager, whose value is read
    // after the dispatch.
    case GetToken:
        if (r.data.toString() != data.value(QStringLiteral("token")).toString()
            || token != r.data.toString())
            fail("a token not taken", kind, r);
        break;
    // The type is checked too, since toString() would also accept an id passed on as bytes.
    case Commit:
    case Cancel:
        if (r.data.userType() != QMetaType::QString
            || r.data.toString() != data.value(QStringLiteral("job_id")).toString())
            fail("a job id not taken", kind, r);
        break;
    // The remaining kinds pass the object on as JSON bytes. Both sides are compared as parsed
    // objects, so key order and spacing do not matter.
    default:
        if (r.data.userType() != QMetaType::QByteArray
            || jsonFromText(r.data.toByteArray()).object() != data)
            fail("the data object not passed on", kind, r);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_reply_handling";
    static char* argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    static Manager manager;

    FuzzedDataProvider in(bytes, size);
    const int kind = in.ConsumeIntegralInRange(0, 7);
    const int shape
        = in.ConsumeIntegralInRange(0, 3); // 0 matched, 1 second of two, 2 unknown, 3 invalid
    static const int statuses[] = { 200, 201, 0, 204, 206, 301, 400, 403, 404, 500, 503 };
    // Half the inputs pick one of the listed statuses, so that the success paths are reached
    // often; the rest may be any int, negative ones included.
    const int status = in.ConsumeBool()
        ? statuses[in.ConsumeIntegralInRange<size_t>(0, std::size(statuses) - 1)]
        : in.ConsumeIntegral<int>();
    const int error = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(0, 99);
    const QByteArray body = QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());

    // Clears what the previous input left behind in the static manager.
    manager.emissions.clear();
    NivraSerial other;
    NivraSerial serial = NivraSerial::next();
    // Two entries of the same kind wait and the later one is answered, so matching by kind or by
    // position alone would take the wrong one.
    if (shape == 1) {
        other = serial;
        manager.expect(other, RequestKind(kind));
        serial = NivraSerial::next();
    }
    if (shape != 2 && shape != 3)
        manager.expect(serial, RequestKind(kind));
    NivraRequest request(QStringLiteral("id"), QStringLiteral("tag"), QStringLiteral("query"),
        QUrl(QStringLiteral("https://cloud.example/api/v1/query?job_id=J")), NivraMethodGet,
        QString(), QString(), {}, {}, PriorityNormal);
    // Shape 3 replies with an invalid serial, shape 2 with a valid one that was not registered;
    // neither may emit.
    NivraReply reply(shape == 3 ? NivraSerial() : serial, request);
    reply.setHTTPStatusCode(status);
    if (error != 0)
        reply.setError(NivraError(error), QStringLiteral("transfer failed"));
    reply.setData(body);
    manager.dispatch(reply);

    if (shape >= 2) {
        if (!manager.emissions.isEmpty())
            fail("an unmatched reply emitted", kind, manager.emissions.first().record);
        return 0;
    }
    if (manager.emissions.size() != 1)
        fail("not exactly one emission", kind, ST_ReplayData());
    const Manager::Emission& e = manager.emissions.first();
    if (e.kind != kind || e.serial != serial)
        fail("emitted under another kind or serial", kind, e.record);
    for (const PendingRequest& pending : manager.pendingRequests()) {
        if (pending.serial == serial)
            fail("the entry outlived its reply", kind, e.record);
    }
    // The token is read after the dispatch, so it is the value this reply may have set.
    checkRecord(kind, reply, e.record, manager.token());
    // The other entry of the same kind is still waiting; its own reply clears it.
    if (shape == 1) {
        if (manager.pendingRequests().size() != 1
            || manager.pendingRequests().first().serial != other)
            fail("the other entry was touched", kind, e.record);
        manager.emissions.clear();
        // A plain 500 is enough here: even a failure must emit once and remove its entry, which
        // leaves the list empty for the next input.
        NivraReply second(other, request);
        second.setHTTPStatusCode(500);
        manager.dispatch(second);
        if (manager.emissions.size() != 1 || !manager.pendingRequests().isEmpty())
            fail("the other entry's reply did not clear it", kind, ST_ReplayData());
    }
    return 0;
}
