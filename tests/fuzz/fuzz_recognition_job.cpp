// Whole recognition jobs driven by fuzzed events: starts of batches of real pictures (with
// good and bad pairs), cancels (also between two pictures), starts while a batch runs, starts
// from inside a terminal call, replies of any content to the pending requests (and to stale
// serials), the polling timer's shot, and deletion of the batch manager. Checks the service's
// promise: exactly one terminal call for every accepted start and every cancel made while
// idle, none after deletion, and none from inside a call of the host. Nothing is sent: replies
// are emitted in place of the network and the event loop never runs the transfers.
//
// The batch manager is built directly (the service object the host holds only forwards to it);
// its proxy is its child and the proxy's request manager the proxy's.

#include "jobfuzzing.h"

#include <common/filelist.h>
#include <common/st_replaydata.h>
#include <common/taskparams.h>
#include <ocr/zeduserviceimplproxy.h>
#include <ocr/zeduserviceimplproxymgr.h>
#include <request/cloudjob.h>
#include <request/krequesttavimanager.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// Payloads a step may meet, good ones among them so that batches get far.
const char* const kPayloads[] = {
    R"({"file_id":"F","url":"http://127.0.0.1:1/storage/F","upload_req_header":{"Content-Type":"image/png"}})",
    R"({"file_id":"F","url":""})",
    R"({"progress":40,"sleep_time":0,"err_code":0})",
    R"({"progress":100,"err_code":0,"files":[{"ext_info":{"data":"Hello\nworld"}}]})",
    R"({"progress":100,"err_code":0,"files":[{"ext_info":{}}]})",
    R"({"progress":100,"err_code":0,"files":[]})",
    R"({"progress":20,"err_code":13})",
    R"({"sleep_time":-5})",
};

// The run's own folder: real pictures to read, and the outputs.
const QString& folder()
{
    static QTemporaryDir dir;
    static const bool filled = [] {
        if (!dir.isValid())
            std::abort();
        const QString source = QStringLiteral(TAVI_PICTURES_DIR);
        if (!QFile::copy(source + QStringLiteral("/hello.png"), dir.filePath("hello.png"))
            || !QFile::copy(source + QStringLiteral("/twolines.png"), dir.filePath("twolines.png"))
            || !QFile::copy(source + QStringLiteral("/sample.jpg"), dir.filePath("sample.jpg")))
            std::abort();
        QFile empty(dir.filePath("empty.png"));
        if (!empty.open(QIODevice::WriteOnly))
            std::abort();
        return true;
    }();
    Q_UNUSED(filled);
    static const QString path = dir.path();
    return path;
}

TaskParams fuzzedParams(FuzzedDataProvider& in)
{
    static const char* const pictures[]
        = { "hello.png", "twolines.png", "sample.jpg", "empty.png", "missing.png" };
    static const char* const outputs[] = { "out1.txt", "out2.txt", "no-folder/out.txt", "" };
    TaskParams params;
    params.callerId = QStringLiteral("caller");
    params.callerTag = QStringLiteral("tag");
    params.sessionId = in.ConsumeBool() ? QStringLiteral("sid") : QString();
    const QDir dir(folder());
    FileList files;
    // Pictures that can be read most of the time, so that batches get far.
    const int count = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) {
        const bool good = in.ConsumeIntegralInRange(0, 7) != 0;
        const char* picture
            = pictures[good ? in.ConsumeIntegralInRange(0, 2) : in.ConsumeIntegralInRange(3, 4)];
        const char* output
            = outputs[good ? in.ConsumeIntegralInRange(0, 1) : in.ConsumeIntegralInRange(2, 3)];
        files.append({ dir.filePath(QString::fromLatin1(picture)),
            *output ? dir.filePath(QString::fromLatin1(output)) : QString() });
    }
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
        break; // no "files" at all
    case 1:
        params.options.insert(QStringLiteral("files"), QStringLiteral("not a list"));
        break;
    default:
        params.options.insert(QStringLiteral("files"), QVariant::fromValue(files));
        break;
    }
    return params;
}

void deliverAll()
{
    // The proxy posts to the manager, which posts to the host: deliver both hops.
    for (int i = 0; i < 4; ++i)
        QCoreApplication::sendPostedEvents();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_recognition_job";
    static char* argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    static const bool configured = (configureClosedCloud(QStringLiteral("pictureBaseUrl")), true);
    Q_UNUSED(configured);

    FuzzedDataProvider in(bytes, size);
    Receiver receiver;
    auto service = std::make_unique<ZEduServiceImplProxyMgr>();
    service->setReceiver(&receiver);
    int owed = 0;
    // After a full delivery the batch is active exactly when it still owes its terminal call.
    const auto active = [&] { return receiver.terminals < owed; };
    const auto start = [&](const TaskParams& params) {
        const bool wasActive = active();
        const bool wasInside = receiver.insideHostCall;
        receiver.insideHostCall = true;
        const bool accepted = service->start(params);
        receiver.insideHostCall = wasInside;
        if (accepted) {
            if (wasActive)
                fail("a start accepted while a batch ran", owed, receiver.terminals);
            ++owed;
        }
    };
    const auto deliver = [&] {
        deliverAll();
        if (receiver.terminals > owed)
            fail("more terminal calls than owed", owed, receiver.terminals);
        // The service runs exactly until its job's terminal call has been posted.
        if (service->isRunning() != (receiver.terminals < owed))
            fail("running does not match the terminal calls owed", owed, receiver.terminals);
    };

    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        auto* proxy = service->findChild<ZEduServiceImplProxy*>();
        auto* manager = service->findChild<KRequestTaviManager*>();
        if (!proxy)
            std::abort();
        const int event = in.ConsumeIntegralInRange(0, 6);
        // Replies and timer shots come from the event loop and may find the proxy's posts to
        // the manager still queued; the host's calls are made after a full delivery, where the
        // owed count tells whether a batch is active.
        const bool fromLoop = event >= 2 && event <= 4;
        if (!fromLoop)
            deliver();
        switch (event) {
        case 0:
            start(fuzzedParams(in));
            break;
        case 1:
            if (!active())
                ++owed; // answered at once with "onCancelFinished"
            receiver.insideHostCall = true;
            service->cancel();
            receiver.insideHostCall = false;
            break;
        case 2:
        case 3: {
            // A reply to one of the pending requests, or to a serial nobody waits for.
            if (!manager)
                break;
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
            proxy->findChild<CloudJob*>()->pollTimerFired();
            break;
        case 5: {
            // The next terminal call starts another batch from its handler.
            const TaskParams params = fuzzedParams(in);
            receiver.startInside = [&, params] { start(params); };
            break;
        }
        case 6:
            // Deleting the service ends its batch without a call.
            if (active())
                --owed;
            receiver.startInside = nullptr;
            service.reset();
            service = std::make_unique<ZEduServiceImplProxyMgr>();
            service->setReceiver(&receiver);
            break;
        }
        // Only the proxy's and manager's posts are due here: every receiver call so far came
        // from a delivery, none from the calls above.
        if (receiver.calledInside)
            fail("a receiver call from inside a call of the host", owed, receiver.terminals);
        if (!fromLoop || in.ConsumeBool())
            deliver();
    }
    deliver();
    receiver.startInside = nullptr;
    // An active batch ends at the latest with the answer to its cancel.
    if (active()) {
        service->cancel();
        if (auto* manager = service->findChild<KRequestTaviManager*>()) {
            for (const PendingRequest& pending : manager->pendingRequests()) {
                if (pending.kind == Cancel) {
                    ST_ReplayData ok;
                    ok.resultCode = 0;
                    ok.data = QStringLiteral("J");
                    QMetaObject::invokeMethod(manager, "sigCancel", Qt::DirectConnection,
                        Q_ARG(NivraSerial, pending.serial), Q_ARG(ST_ReplayData, ok));
                }
            }
        }
        deliverAll();
        // A batch cancelled before anything went out may have ended already; one that is
        // still waiting for its cancel reply owes it and is ended by deletion.
        if (active())
            --owed;
    }
    service.reset();
    deliverAll();
    if (receiver.terminals != owed)
        fail("terminal calls and accepted starts differ", owed, receiver.terminals);
    if (receiver.calledInside)
        fail("a receiver call from inside a call of the host", owed, receiver.terminals);
    return 0;
}
