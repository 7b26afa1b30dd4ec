// Whole translation jobs driven by fuzzed events: start (good and bad parameters), cancel,
// replies of any content to the pending requests (and to stale serials), the polling timer's
// shot, and deletion of the service. Checks the service's promise: exactly one terminal call
// for every accepted start and every cancel made while idle, none after deletion, and none
// from inside a call of the host. Nothing is sent: replies are emitted in place of the network
// and the event loop never runs the transfers.

#include <common/st_replaydata.h>
#include <common/taskparams.h>
#include <entry/mavcreateserviceinstance.h>
#include <kpluginssettings.h>
#include <request/krequesttavimanager.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

[[noreturn]] void fail(const char* what, int expected, int received)
{
    std::fprintf(stderr, "%s: %d terminal calls owed, %d received\n", what, expected, received);
    std::abort();
}

class Receiver : public QObject
{
    Q_OBJECT
public:
    int terminals = 0;
    bool insideHostCall = false;
    bool calledInside = false;

public Q_SLOTS:
    void onProgress(int) { calledInside |= insideHostCall; }
    void onFinished(const ST_ReplayData&) { terminal(); }
    void onError(const ST_ReplayData&) { terminal(); }
    void onCancelFinished() { terminal(); }

private:
    void terminal()
    {
        ++terminals;
        calledInside |= insideHostCall;
    }
};

const char* const kSignals[] = { "sigGetToken", "sigUploadLink", "sigUploadLinkV2", "sigUpload",
    "sigDownload", "sigCommit", "sigQuery", "sigCancel" };

// Payloads a step may meet, good ones among them so that jobs get far.
const char* const kPayloads[] = {
    R"({"file_id":"F","url":"http://127.0.0.1:1/storage/F","upload_req_header":{"Content-Type":"a"}})",
    R"({"file_id":"F","url":""})",
    R"({"progress":40,"sleep_time":0,"err_code":0})",
    R"({"progress":100,"err_code":0,"files":[{"ext_info":{"transtype":"EC","trans":{"url":"http://127.0.0.1:1/r"},"ocr":{"url":"http://127.0.0.1:1/o"}}}]})",
    R"({"progress":100,"err_code":0,"files":[]})",
    R"({"progress":20,"err_code":13})",
    R"({"progress":100,"files":[{"ext_info":{"trans":{"url":"ftp://x"}}}]})",
    R"({"sleep_time":-5})",
};

ST_ReplayData fuzzedRecord(FuzzedDataProvider& in, int kind)
{
    ST_ReplayData record;
    static const int codes[] = { 0, 0, 0, -1, -3, 403, 1001 };
    record.resultCode = codes[in.ConsumeIntegralInRange<size_t>(0, std::size(codes) - 1)];
    record.httpStatus = in.ConsumeBool() ? 200 : in.ConsumeIntegralInRange(0, 600);
    record.networkError = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(0, 99);
    if (in.ConsumeBool())
        record.message = QString::fromStdString(in.ConsumeRandomLengthString(20));
    const int shape = in.ConsumeIntegralInRange(0, 3);
    if (shape == 0)
        return record; // no data
    if (kind == GetToken || kind == Commit || kind == Cancel) {
        record.data = QString::fromStdString(in.ConsumeRandomLengthString(16));
    } else if (kind == Download) {
        record.data = QByteArray::fromStdString(in.ConsumeRandomLengthString(64));
    } else if (shape == 1) {
        record.data = QByteArray::fromStdString(in.ConsumeRandomLengthString(200));
    } else {
        record.data
            = QByteArray(kPayloads[in.ConsumeIntegralInRange<size_t>(0, std::size(kPayloads) - 1)]);
    }
    return record;
}

TaskParams fuzzedParams(FuzzedDataProvider& in)
{
    TaskParams params;
    params.callerId = QStringLiteral("caller");
    params.callerTag = QStringLiteral("tag");
    params.sessionId = in.ConsumeBool() ? QStringLiteral("sid") : QString();
    const QByteArray data = QByteArray::fromStdString(in.ConsumeRandomLengthString(32));
    if (in.ConsumeBool())
        params.options.insert(QStringLiteral("fileName"), QStringLiteral("doc.pdf"));
    params.options.insert(QStringLiteral("fileSize"),
        in.ConsumeBool() ? qint64(data.size()) : in.ConsumeIntegral<qint64>());
    params.options.insert(QStringLiteral("fileData"), data);
    return params;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_translation_job";
    static char* argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    static const bool configured = [] {
        KPluginsSettings settings;
        settings.beginGroup(QStringLiteral("taviservice"));
        // A closed port: nothing would answer even if a transfer ran.
        settings.setValue(QStringLiteral("baseUrl"), QStringLiteral("http://127.0.0.1:1"));
        settings.setValue(QStringLiteral("accessKeyId"), QStringLiteral("fuzz-key"));
        settings.setValue(QStringLiteral("secretKey"), QStringLiteral("fuzz-secret"));
        settings.endGroup();
        settings.sync();
        return true;
    }();
    Q_UNUSED(configured);

    FuzzedDataProvider in(bytes, size);
    Receiver receiver;
    auto owner = std::make_unique<QObject>();
    ITaviService* service = nullptr;
    if (mavCreateServiceInstance(QStringLiteral("TaviService"), owner.get(), &service) != 0)
        std::abort();
    service->setReceiver(&receiver);
    int owed = 0;
    const auto deliver = [&] {
        QCoreApplication::sendPostedEvents();
        if (receiver.terminals > owed)
            fail("more terminal calls than owed", owed, receiver.terminals);
        if (!service->isRunning() && receiver.terminals != owed)
            fail("an ended job without its terminal call", owed, receiver.terminals);
    };

    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        QObject* object = dynamic_cast<QObject*>(service);
        auto* manager
            = object->findChild<KRequestTaviManager*>(QString(), Qt::FindDirectChildrenOnly);
        receiver.insideHostCall = true;
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: {
            const bool wasRunning = service->isRunning();
            if (service->start(fuzzedParams(in))) {
                if (wasRunning)
                    fail("a start accepted while a job ran", owed, receiver.terminals);
                ++owed;
            }
            break;
        }
        case 1:
            if (!service->isRunning())
                ++owed; // answered at once with "onCancelFinished"
            service->cancel();
            break;
        case 2:
        case 3: {
            // A reply to one of the pending requests, or to a serial nobody waits for.
            const QList<PendingRequest> pending = manager->pendingRequests();
            NivraSerial serial = NivraSerial::next();
            int kind = in.ConsumeIntegralInRange(0, 7);
            if (!pending.isEmpty() && in.ConsumeIntegralInRange(0, 7) != 0) {
                const PendingRequest& chosen
                    = pending.at(in.ConsumeIntegralInRange<int>(0, pending.size() - 1));
                serial = chosen.serial;
                kind = chosen.kind;
            }
            const ST_ReplayData record = fuzzedRecord(in, kind);
            QMetaObject::invokeMethod(manager, kSignals[kind], Qt::DirectConnection,
                Q_ARG(NivraSerial, serial), Q_ARG(ST_ReplayData, record));
            break;
        }
        case 4:
            QMetaObject::invokeMethod(object, "onTimerQuery", Qt::DirectConnection);
            break;
        case 5: {
            // Deleting the service ends its job without a call.
            QCoreApplication::sendPostedEvents();
            if (service->isRunning())
                --owed;
            owner.reset();
            owner = std::make_unique<QObject>();
            if (mavCreateServiceInstance(QStringLiteral("TaviService"), owner.get(), &service) != 0)
                std::abort();
            service->setReceiver(&receiver);
            break;
        }
        }
        receiver.insideHostCall = false;
        deliver();
    }
    // An active job ends at the latest with the answer to its cancel.
    if (service->isRunning()) {
        service->cancel();
        QObject* object = dynamic_cast<QObject*>(service);
        auto* manager
            = object->findChild<KRequestTaviManager*>(QString(), Qt::FindDirectChildrenOnly);
        for (const PendingRequest& pending : manager->pendingRequests()) {
            if (pending.kind == Cancel) {
                ST_ReplayData ok;
                ok.resultCode = 0;
                ok.data = QStringLiteral("J");
                QMetaObject::invokeMethod(manager, "sigCancel", Qt::DirectConnection,
                    Q_ARG(NivraSerial, pending.serial), Q_ARG(ST_ReplayData, ok));
            }
        }
        QCoreApplication::sendPostedEvents();
        // A job cancelled before anything went out may have ended already; one that is still
        // waiting for its cancel reply owes it and is ended by deletion.
        if (service->isRunning())
            --owed;
    }
    owner.reset();
    QCoreApplication::sendPostedEvents();
    if (receiver.terminals != owed)
        fail("terminal calls and accepted starts differ", owed, receiver.terminals);
    if (receiver.calledInside)
        fail("a receiver call from inside a call of the host", owed, receiver.terminals);
    return 0;
}

#include "fuzz_translation_job.moc"
