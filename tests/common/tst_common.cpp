// The boundary types: the reply record, the file-list meta-types and the queued receiver calls.

#include "common/filelist.h"
#include "common/joblifecycle.h"
#include "common/pollinterval.h"
#include "common/receivercalls.h"
#include "common/st_replaydata.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSequentialIterable>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Records what reaches it, in order, the way a host receiver would see it.
class Receiver : public QObject
{
    Q_OBJECT
public:
    QStringList calls;
    QList<ST_ReplayData> records;

public Q_SLOTS:
    void onProgress(int progress) { calls << QStringLiteral("progress %1").arg(progress); }
    void onFinished(const ST_ReplayData& data)
    {
        calls << QStringLiteral("finished");
        records << data;
    }
    void onError(const ST_ReplayData& data)
    {
        calls << QStringLiteral("error");
        records << data;
    }
    void onCancelFinished() { calls << QStringLiteral("cancel"); }
};

// Receivers whose slots read almost like the protocol's. Only an exact match of name and
// normalized argument types is invoked; the rest get nothing, and Qt warns when it is posted.
class Probe : public QObject
{
    Q_OBJECT
public:
    int delivered = 0;
    QThread* thread = nullptr;
};

class ByValueRecord : public Probe
{
    Q_OBJECT
public Q_SLOTS:
    void onFinished(ST_ReplayData) { ++delivered; } // normalizes to the same signature
};

class WideProgress : public Probe
{
    Q_OBJECT
public Q_SLOTS:
    void onProgress(qint64) { ++delivered; }
};

class MutableRecord : public Probe
{
    Q_OBJECT
public Q_SLOTS:
    void onError(ST_ReplayData&) { ++delivered; }
};

class NotASlot : public Probe
{
    Q_OBJECT
public:
    void onCancelFinished() { ++delivered; }
};

class ExactProgress : public Probe
{
    Q_OBJECT
public Q_SLOTS:
    void onProgress(int)
    {
        ++delivered;
        thread = QThread::currentThread();
    }
};

} // namespace

class TestCommon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recordDefaults();
    void recordCopiesAreIndependent();
    void recordMetaType();
    void fileListThroughSequentialIterable();
    void fileListFromVariant_data();
    void fileListFromVariant();
    void callsAreQueuedInOrder();
    void queuedRecordIsACopy();
    void nullReceiverGetsNothing();
    void destroyedReceiverGetsNothing();
    void slotSignatures_data();
    void slotSignatures();
    void callsRunOnTheReceiversThread();
    void sleepTimeFromReply_data();
    void sleepTimeFromReply();
};

void TestCommon::recordDefaults()
{
    const ST_ReplayData record;
    QCOMPARE(record.resultCode, -1);
    QCOMPARE(record.httpStatus, 200);
    QCOMPARE(record.networkError, 0);
    QVERIFY(record.message.isNull());
    QVERIFY(!record.data.isValid());
    QVERIFY(!record.requestInfo.isValid());
}

void TestCommon::recordCopiesAreIndependent()
{
    ST_ReplayData original;
    original.resultCode = 7;
    original.message = QStringLiteral("first");
    original.data = QByteArray("abc");
    ST_ReplayData copy = original;
    original.resultCode = 0;
    original.message = QStringLiteral("second");
    original.data = QByteArray("xyz");
    QCOMPARE(copy.resultCode, 7);
    QCOMPARE(copy.message, QStringLiteral("first"));
    QCOMPARE(copy.data.toByteArray(), QByteArray("abc"));
}

void TestCommon::recordMetaType()
{
    const int id = replayDataMetaTypeId();
    QVERIFY(id >= QMetaType::User);
    QCOMPARE(replayDataMetaTypeId(), id);
    QCOMPARE(QMetaType::type("ST_ReplayData"), id);
    QCOMPARE(qMetaTypeId<ST_ReplayData>(), id);
    // Built by the meta-type system, a record has the same defaults.
    void* made = QMetaType::create(id);
    const auto* record = static_cast<const ST_ReplayData*>(made);
    QCOMPARE(record->resultCode, -1);
    QCOMPARE(record->httpStatus, 200);
    QMetaType::destroy(id, made);
}

void TestCommon::fileListThroughSequentialIterable()
{
    registerFileListMetaTypes();
    const FileList files { { QStringLiteral("/a.png"), QStringLiteral("/a.txt") },
        { QStringLiteral("/b.png"), QStringLiteral("/b.txt") } };
    const QVariant value = QVariant::fromValue(files);
    // A receiver that does not know the type walks it as a sequence.
    QVERIFY(value.canConvert<QVariantList>());
    const QSequentialIterable iterable = value.value<QSequentialIterable>();
    QCOMPARE(iterable.size(), 2);
    QStringList seen;
    for (const QVariant& element : iterable) {
        QVERIFY(element.canConvert<QtMetaTypePrivate::QPairVariantInterfaceImpl>());
        const auto pair = element.value<QtMetaTypePrivate::QPairVariantInterfaceImpl>();
        const auto first = pair.first();
        const auto second = pair.second();
        seen << QVariant(first.metaTypeId, first.data).toString() + QLatin1Char('=')
                + QVariant(second.metaTypeId, second.data).toString();
    }
    QCOMPARE(
        seen, QStringList({ QStringLiteral("/a.png=/a.txt"), QStringLiteral("/b.png=/b.txt") }));
}

void TestCommon::fileListFromVariant_data()
{
    registerFileListMetaTypes();
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("count");
    const FileList one { { QStringLiteral("p"), QStringLiteral("o") } };
    QTest::newRow("list") << QVariant::fromValue(one) << true << 1;
    QTest::newRow("empty list") << QVariant::fromValue(FileList()) << true << 0;
    QTest::newRow("invalid") << QVariant() << false << 0;
    QTest::newRow("string") << QVariant(QStringLiteral("p=o")) << false << 0;
}

void TestCommon::fileListFromVariant()
{
    QFETCH(QVariant, value);
    QFETCH(bool, ok);
    QFETCH(int, count);
    bool converted = !ok;
    QCOMPARE(::fileListFromVariant(value, &converted).size(), count);
    QCOMPARE(converted, ok);
}

void TestCommon::callsAreQueuedInOrder()
{
    Receiver receiver;
    ST_ReplayData record;
    record.resultCode = 0;
    receivercalls::postProgress(&receiver, 5);
    receivercalls::postProgress(&receiver, 100);
    receivercalls::postFinished(&receiver, record);
    receivercalls::postError(&receiver, record);
    receivercalls::postCancelFinished(&receiver);
    QVERIFY2(receiver.calls.isEmpty(), "nothing runs before the event loop does");
    QTRY_COMPARE(receiver.calls.size(), 5);
    QCOMPARE(receiver.calls,
        QStringList({ QStringLiteral("progress 5"), QStringLiteral("progress 100"),
            QStringLiteral("finished"), QStringLiteral("error"), QStringLiteral("cancel") }));
}

void TestCommon::queuedRecordIsACopy()
{
    Receiver receiver;
    ST_ReplayData record;
    record.resultCode = 1001;
    record.message = QStringLiteral("quota");
    record.requestInfo = QJsonObject { { QStringLiteral("method"), QStringLiteral("GET") } };
    receivercalls::postError(&receiver, record);
    record.resultCode = 0;
    record.message.clear();
    QTRY_COMPARE(receiver.records.size(), 1);
    QCOMPARE(receiver.records.first().resultCode, 1001);
    QCOMPARE(receiver.records.first().message, QStringLiteral("quota"));
    QCOMPARE(receiver.records.first().requestInfo.toJsonObject().value(QStringLiteral("method")),
        QJsonValue(QStringLiteral("GET")));
}

void TestCommon::nullReceiverGetsNothing()
{
    receivercalls::postProgress(nullptr, 1);
    receivercalls::postFinished(nullptr, ST_ReplayData());
    receivercalls::postError(nullptr, ST_ReplayData());
    receivercalls::postCancelFinished(nullptr);
    QCoreApplication::processEvents();
}

void TestCommon::destroyedReceiverGetsNothing()
{
    // Posted before the receiver dies: Qt drops the pending calls with it.
    auto* early = new Receiver;
    receivercalls::postFinished(early, ST_ReplayData());
    receivercalls::postProgress(early, 3);
    delete early;
    QCoreApplication::processEvents();

    // Destroyed before the call: a QPointer-held receiver reads as null.
    QPointer<QObject> held = new Receiver;
    delete held.data();
    QVERIFY(held.isNull());
    receivercalls::postError(held.data(), ST_ReplayData());
    QCoreApplication::processEvents();
}

void TestCommon::slotSignatures_data()
{
    QTest::addColumn<QString>("receiverClass");
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("delivered");

    QTest::newRow("record by value") << "ByValueRecord"
                                     << "onFinished" << true;
    QTest::newRow("progress as qint64") << "WideProgress"
                                        << "onProgress" << false;
    QTest::newRow("record by non-const reference") << "MutableRecord"
                                                   << "onError" << false;
    QTest::newRow("method, not a slot") << "NotASlot"
                                        << "onCancelFinished" << false;
}

void TestCommon::slotSignatures()
{
    QFETCH(QString, receiverClass);
    QFETCH(QString, call);
    QFETCH(bool, delivered);

    std::unique_ptr<Probe> receiver;
    if (receiverClass == QLatin1String("ByValueRecord")) {
        receiver = std::make_unique<ByValueRecord>();
    } else if (receiverClass == QLatin1String("WideProgress")) {
        receiver = std::make_unique<WideProgress>();
    } else if (receiverClass == QLatin1String("MutableRecord")) {
        receiver = std::make_unique<MutableRecord>();
    } else {
        receiver = std::make_unique<NotASlot>();
    }
    if (!delivered) {
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(
                QStringLiteral("^QMetaObject::invokeMethod: No such method %1::%2\\(")
                    .arg(receiverClass, call)));
    }
    if (call == QLatin1String("onProgress")) {
        receivercalls::postProgress(receiver.get(), 7);
    } else if (call == QLatin1String("onFinished")) {
        receivercalls::postFinished(receiver.get(), ST_ReplayData());
    } else if (call == QLatin1String("onError")) {
        receivercalls::postError(receiver.get(), ST_ReplayData());
    } else {
        receivercalls::postCancelFinished(receiver.get());
    }
    // A marker posted last: once it has run, the call before it has been delivered or dropped.
    bool drained = false;
    QMetaObject::invokeMethod(
        receiver.get(), [&drained] { drained = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(drained);
    QCOMPARE(receiver->delivered, delivered ? 1 : 0);
}

void TestCommon::callsRunOnTheReceiversThread()
{
    QThread hostThread;
    hostThread.start();
    ExactProgress receiver;
    receiver.moveToThread(&hostThread);
    receivercalls::postProgress(&receiver, 50);
    QTRY_COMPARE(receiver.thread, &hostThread);
    hostThread.quit();
    hostThread.wait();
}

QTEST_GUILESS_MAIN(TestCommon)

void TestCommon::sleepTimeFromReply_data()
{
    QTest::addColumn<QByteArray>("reply"); // a query reply as it arrives
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("intervalMs");

    QTest::newRow("missing") << QByteArray("{}") << 0 << 0;
    QTest::newRow("3 s") << QByteArray("{\"sleep_time\":3}") << 3 << 3000;
    QTest::newRow("negative") << QByteArray("{\"sleep_time\":-3}") << -3 << 0;
    QTest::newRow("not whole") << QByteArray("{\"sleep_time\":1.5}") << 0 << 0;
    QTest::newRow("text") << QByteArray("{\"sleep_time\":\"7\"}") << 0 << 0;
    QTest::newRow("INT_MAX s") << QByteArray("{\"sleep_time\":2147483647}") << INT_MAX << INT_MAX;
    // Beyond int: Qt's toInt() gives 0 for these, a poll at once.
    QTest::newRow("2^31 s") << QByteArray("{\"sleep_time\":2147483648}") << INT_MAX << INT_MAX;
    QTest::newRow("2^63 s") << QByteArray("{\"sleep_time\":9223372036854775808}") << INT_MAX
                            << INT_MAX;
    QTest::newRow("1e300 s") << QByteArray("{\"sleep_time\":1e300}") << INT_MAX << INT_MAX;
    QTest::newRow("-2^31-1 s") << QByteArray("{\"sleep_time\":-2147483649}") << INT_MIN << 0;
}

void TestCommon::sleepTimeFromReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, seconds);
    QFETCH(int, intervalMs);

    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    QCOMPARE(sleepTimeSeconds(object.value(QLatin1String("sleep_time"))), seconds);
    QCOMPARE(pollIntervalMs(seconds), intervalMs);
}

#include "tst_common.moc"
