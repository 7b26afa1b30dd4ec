// Whole translation jobs driven by fuzzed events: start (good and bad parameters), cancel,
// replies of any content to the pending requests (and to stale serials), the polling timer's
// shot, and deletion of the service. Checks the service's promise: exactly one terminal call
// for every accepted start and every cancel made while idle, none after deletion, and none
// from inside a call of the host. Nothing is sent: replies are emitted in place of the network
// and the event loop never runs the transfers.

#include "jobfuzzing.h"

#include <common/st_replaydata.h>
#include <common/taskparams.h>
#include <entry/mavcreateserviceinstance.h>
#include <request/krequesttavimanager.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <memory>

namespace {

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
    static const bool configured = (configureClosedCloud(QStringLiteral("baseUrl")), true);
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
        // The service runs exactly until its job's terminal call has been posted.
        if (service->isRunning() != (receiver.terminals < owed))
            fail("running does not match the terminal calls owed", owed, receiver.terminals);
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
            const ST_ReplayData record = fuzzedRecord(in, kind, kPayloads);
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
