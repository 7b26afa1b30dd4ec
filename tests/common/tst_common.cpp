// The boundary types: the reply record, the file-list meta-types and the queued receiver calls;
// and the reading of JSON texts.

#include "common/filelist.h"
#include "common/joblifecycle.h"
#include "common/jsontext.h"
#include "common/pollinterval.h"
#include "common/receivercalls.h"
#include "common/st_replaydata.h"
#include "fixtures/receiverrecorder.h"
#include "fixtures/waitfor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSequentialIterable>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

constexpr int kWaitMs = 5000;

// Receivers whose slots read almost like the protocol's, beside the recorder, whose record
// arrives by value. Only an exact match of name and normalized argument types is invoked; the
// rest get nothing, and Qt warns when it is posted.
class Probe : public QObject
{
    Q_OBJECT
public:
    // Raised by the slot or method of the derived classes, so slotSignatures() can read the count
    // through Probe without knowing which class it holds.
    int delivered = 0;
};

// The call carries an int. Lookup by name compares the type names and does no widening, so a
// qint64 parameter does not match.
class WideProgress : public Probe
{
    Q_OBJECT
public Q_SLOTS:
    void onProgress(qint64) { ++delivered; }
};

// Qt normalizes a const reference to the plain type name, which is why a record by value matches.
// A non-const reference keeps its "&" and stays a different signature.
class MutableRecord : public Probe
{
    Q_OBJECT
public Q_SLOTS:
    void onError(ST_ReplayData&) { ++delivered; }
};

// Name and empty argument list are right, but moc records a plain public method only if it is
// marked Q_INVOKABLE, so the lookup by name cannot find this one.
class NotASlot : public Probe
{
    Q_OBJECT
public:
    void onCancelFinished() { ++delivered; }
};

// ,"k<firstKey>":firstValue,... for count members (keys of two digits): what takes an object
// past the 16 members that Qt's parser sorts with a stable insertion sort.
QByteArray filler(int firstKey, int count, int firstValue)
{
    QByteArray text;
    for (int i = 0; i < count; ++i) {
        // filler(1, 2, 5) gives ,"k01":5,"k02":6. The leading comma means that the caller must
        // have written a member before it, and the padding to two digits makes the keys sort in
        // numeric order.
        text += ",\"k" + QByteArray::number(firstKey + i).rightJustified(2, '0')
            + "\":" + QByteArray::number(firstValue + i);
    }
    return text;
}

// Both read the text to the same document and the same error.
void compareReadings(const QByteArray& text, const QByteArray& expectedFrom)
{
    // The expectation comes from Qt's own parser, run on expectedFrom; only the second reading
    // goes through jsonFromText(). With the same text for both, this is a plain comparison of the
    // two parsers.
    QJsonParseError expectedError;
    const QJsonDocument expected = QJsonDocument::fromJson(expectedFrom, &expectedError);
    QJsonParseError error;
    const QJsonDocument document = jsonFromText(text, &error);
    QCOMPARE(document, expected);
    QCOMPARE(document.toJson(QJsonDocument::Compact), expected.toJson(QJsonDocument::Compact));
    // A refused text gives a null document, which is not the same as an empty object or array.
    QCOMPARE(document.isNull(), expected.isNull());
    QCOMPARE(document.isArray(), expected.isArray());
    QCOMPARE(int(error.error), int(expectedError.error));
    QCOMPARE(error.offset, expectedError.offset);
    // The call without an error argument has to give the same document.
    QCOMPARE(jsonFromText(text), expected);
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is no test itself: it
// fills the table of the test it is named after, which then runs once for each row.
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
    void jsonTextAsQtReadsIt_data();
    void jsonTextAsQtReadsIt();
    void qtKeepsWhichRepeat_data();
    void qtKeepsWhichRepeat();
    void jsonTextRepeatedKeys_data();
    void jsonTextRepeatedKeys();
    void jsonTextRepeatsInLargeObjects_data();
    void jsonTextRepeatsInLargeObjects();
};

void TestCommon::recordDefaults()
{
    const ST_ReplayData record;
    QCOMPARE(record.resultCode, -1);
    QCOMPARE(record.httpStatus, 200);
    QCOMPARE(record.networkError, 0);
    // isNull() is stricter than isEmpty(): a message set to "" would fail here.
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
    // QString and QByteArray share their data until one side is written to. Changing the original
    // after the copy shows that the copy keeps 7, "first" and "abc".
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
    // Ids from QMetaType::User upwards belong to types registered at run time; a lower one would
    // be a type built into Qt.
    QVERIFY(id >= QMetaType::User);
    // Asking again must not register a second id.
    QCOMPARE(replayDataMetaTypeId(), id);
    // A queued call made by name looks up its argument type by this string, so the name has to
    // lead to the same id as the C++ type does.
    QCOMPARE(QMetaType::type("ST_ReplayData"), id);
    QCOMPARE(qMetaTypeId<ST_ReplayData>(), id);
    // Built by the meta-type system, a record has the same defaults.
    void* made = QMetaType::create(id);
    const auto* record = static_cast<const ST_ReplayData*>(made);
    QCOMPARE(record->resultCode, -1);
    QCOMPARE(record->httpStatus, 200);
    // create() allocated the record, so it has to be released through the same id.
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
    // The iterable refers to the list inside value and does not copy it, so value has to outlive
    // the loop.
    const QSequentialIterable iterable = value.value<QSequentialIterable>();
    QCOMPARE(iterable.size(), 2);
    QStringList seen;
    for (const QVariant& element : iterable) {
        QVERIFY(element.canConvert<QtMetaTypePrivate::QPairVariantInterfaceImpl>());
        // The pair interface hands out a type id and a raw pointer for both halves. The pointers
        // lead into the element, so they are turned into QVariants, which copy, before the loop
        // moves on.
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
    // An empty list and a failed conversion both give a count of 0; only the flag tells them
    // apart.
    QTest::newRow("empty list") << QVariant::fromValue(FileList()) << true << 0;
    QTest::newRow("invalid") << QVariant() << false << 0;
    QTest::newRow("string") << QVariant(QStringLiteral("p=o")) << false << 0;
}

void TestCommon::fileListFromVariant()
{
    QFETCH(QVariant, value);
    QFETCH(bool, ok);
    QFETCH(int, count);
    // Starts as the opposite of the expected value, so a conversion that leaves the flag untouched
    // fails the test.
    bool converted = !ok;
    // The leading :: is needed because this test has the same name and would hide the free
    // function.
    QCOMPARE(::fileListFromVariant(value, &converted).size(), count);
    QCOMPARE(converted, ok);
}

void TestCommon::callsAreQueuedInOrder()
{
    ReceiverRecorder receiver;
    ST_ReplayData record;
    record.resultCode = 0;
    // Two progress calls with different values show that calls of the same kind keep their order
    // too, not just calls of different kinds.
    receivercalls::postProgress(&receiver, 5);
    receivercalls::postProgress(&receiver, 100);
    receivercalls::postFinished(&receiver, record);
    receivercalls::postError(&receiver, record);
    receivercalls::postCancelFinished(&receiver);
    QVERIFY2(receiver.events.isEmpty(), "nothing runs before the event loop does");
    WAIT_COMPARE(receiver.events.size(), 5, kWaitMs);
    QCOMPARE(receiver.events,
        QStringList({ QStringLiteral("progress 5"), QStringLiteral("progress 100"),
            QStringLiteral("finished"), QStringLiteral("error"),
            QStringLiteral("cancelFinished") }));
}

void TestCommon::queuedRecordIsACopy()
{
    ReceiverRecorder receiver;
    ST_ReplayData record;
    record.resultCode = 1001;
    record.message = QStringLiteral("quota");
    // A JSON object inside the QVariant has to survive the queue as well, not just the plain
    // members.
    record.requestInfo = QJsonObject { { QStringLiteral("method"), QStringLiteral("GET") } };
    receivercalls::postError(&receiver, record);
    // Changed after posting and before delivery. If the queued call referred to this record
    // instead of holding a copy, the receiver would see 0 and an empty message.
    record.resultCode = 0;
    record.message.clear();
    WAIT_COMPARE(receiver.records.size(), 1, kWaitMs);
    QCOMPARE(receiver.records.first().resultCode, 1001);
    QCOMPARE(receiver.records.first().message, QStringLiteral("quota"));
    QCOMPARE(receiver.records.first().requestInfo.toJsonObject().value(QStringLiteral("method")),
        QJsonValue(QStringLiteral("GET")));
}

void TestCommon::nullReceiverGetsNothing()
{
    // There is no receiver to ask, so the test passes when none of the four calls crashes and the
    // event loop finds nothing harmful to run.
    receivercalls::postProgress(nullptr, 1);
    receivercalls::postFinished(nullptr, ST_ReplayData());
    receivercalls::postError(nullptr, ST_ReplayData());
    receivercalls::postCancelFinished(nullptr);
    QCoreApplication::processEvents();
}

void TestCommon::destroyedReceiverGetsNothing()
{
    // Posted before the receiver dies: Qt drops the pending calls with it.
    auto* early = new ReceiverRecorder;
    receivercalls::postFinished(early, ST_ReplayData());
    receivercalls::postProgress(early, 3);
    // Deleted before the event loop has run, with two calls still pending. Had they outlived the
    // receiver, processEvents() would deliver them to freed memory.
    delete early;
    QCoreApplication::processEvents();

    // Destroyed before the call: a QPointer-held receiver reads as null.
    QPointer<QObject> held = new ReceiverRecorder;
    delete held.data();
    // Once the pointer has cleared itself, data() returns null, so the call below takes the same
    // path as with a null receiver.
    QVERIFY(held.isNull());
    receivercalls::postError(held.data(), ST_ReplayData());
    QCoreApplication::processEvents();
}

void TestCommon::slotSignatures_data()
{
    QTest::addColumn<QString>("receiverClass");
    QTest::addColumn<QString>("call");
    // False also means that the test expects Qt's warning about a missing method.
    QTest::addColumn<bool>("delivered");

    QTest::newRow("record by value") << "ReceiverRecorder"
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

    std::unique_ptr<QObject> receiver;
    if (receiverClass == QLatin1String("ReceiverRecorder")) {
        receiver = std::make_unique<ReceiverRecorder>();
    } else if (receiverClass == QLatin1String("WideProgress")) {
        receiver = std::make_unique<WideProgress>();
    } else if (receiverClass == QLatin1String("MutableRecord")) {
        receiver = std::make_unique<MutableRecord>();
    } else {
        receiver = std::make_unique<NotASlot>();
    }
    if (!delivered) {
        // Must come before the call, since the warning is printed while posting. Qt Test also
        // fails a test whose announced message does not appear, so this checks the warning itself.
        // For WideProgress the text begins "No such method WideProgress::onProgress("; the
        // argument types after the bracket are left open.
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
    // A lambda needs no lookup by name, so the marker also reaches receivers that have no matching
    // slot. Qt delivers the queued calls to one object in the order of posting.
    QMetaObject::invokeMethod(
        receiver.get(), [&drained] { drained = true; }, Qt::QueuedConnection);
    // Without this wait, a count of 0 would prove nothing: the call might simply not have run yet.
    WAIT_VERIFY(drained, kWaitMs);
    const auto* recorder = qobject_cast<ReceiverRecorder*>(receiver.get());
    // The recorder is no Probe and keeps its own list of calls. The static_cast is reached only
    // when the qobject_cast gave null, and the other three classes all derive from Probe.
    QCOMPARE(recorder ? recorder->calls.size() : static_cast<Probe*>(receiver.get())->delivered,
        delivered ? 1 : 0);
}

void TestCommon::callsRunOnTheReceiversThread()
{
    QThread hostThread;
    hostThread.start();
    ReceiverRecorder receiver;
    // From here on, queued calls to the receiver run in hostThread's event loop. The move has to
    // be made from the thread the object still belongs to.
    receiver.moveToThread(&hostThread);
    receivercalls::postProgress(&receiver, 50);
    // Queued after the call, on the same thread: once it has run, so has the call.
    QVERIFY(QMetaObject::invokeMethod(
        &receiver, [] {}, Qt::BlockingQueuedConnection));
    // The blocking call above returned only after the other thread had run it, so the record can
    // be read here without a lock.
    QCOMPARE(receiver.calls.size(), 1);
    QCOMPARE(receiver.calls.first().progress, 50);
    QCOMPARE(receiver.calls.first().thread, &hostThread);
    // The thread has to end before hostThread is destroyed. The receiver, declared later, is
    // destroyed first, and by then no other thread is using it.
    hostThread.quit();
    hostThread.wait();
}

// Sets up a QCoreApplication, which is enough for an event loop, so the tests run without a
// display.
QTEST_GUILESS_MAIN(TestCommon)

void TestCommon::sleepTimeFromReply_data()
{
    QTest::addColumn<QByteArray>("reply"); // a query reply as it arrives
    // Two steps are checked per row: the seconds read from the JSON value, then the interval made
    // from these seconds.
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("intervalMs");

    QTest::newRow("missing") << QByteArray("{}") << 0 << 0;
    QTest::newRow("3 s") << QByteArray("{\"sleep_time\":3}") << 3 << 3000;
    // The sign is kept in the seconds; only the interval is raised to 0.
    QTest::newRow("negative") << QByteArray("{\"sleep_time\":-3}") << -3 << 0;
    // Neither a fraction nor a number in quotes is rounded or converted; both count as 0.
    QTest::newRow("not whole") << QByteArray("{\"sleep_time\":1.5}") << 0 << 0;
    QTest::newRow("text") << QByteArray("{\"sleep_time\":\"7\"}") << 0 << 0;
    // In milliseconds this would be about 2.1e12, far beyond int, so the interval stops at
    // INT_MAX.
    QTest::newRow("INT_MAX s") << QByteArray("{\"sleep_time\":2147483647}") << INT_MAX << INT_MAX;
    // Beyond int: Qt's toInt() gives 0 for these, a poll at once.
    QTest::newRow("2^31 s") << QByteArray("{\"sleep_time\":2147483648}") << INT_MAX << INT_MAX;
    QTest::newRow("2^63 s") << QByteArray("{\"sleep_time\":9223372036854775808}") << INT_MAX
                            << INT_MAX;
    QTest::newRow("1e300 s") << QByteArray("{\"sleep_time\":1e300}") << INT_MAX << INT_MAX;
    // Below the range of int the seconds stop at INT_MIN and do not wrap round to a large positive
    // wait.
    QTest::newRow("-2^31-1 s") << QByteArray("{\"sleep_time\":-2147483649}") << INT_MIN << 0;
}

void TestCommon::sleepTimeFromReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, seconds);
    QFETCH(int, intervalMs);

    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    QCOMPARE(sleepTimeSeconds(object.value(QLatin1String("sleep_time"))), seconds);
    // Takes the expected seconds from the table, not the result of the line above, so each
    // function is judged on its own.
    QCOMPARE(pollIntervalMs(seconds), intervalMs);
}

// Texts that repeat no key: exactly what Qt's parser gives, document and error. The replies'
// own shapes first, then what Qt accepts at its edges, then what it refuses.
void TestCommon::jsonTextAsQtReadsIt_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("token") << QByteArray(
        R"({"code":0,"msg":"success","data":{"token":"3f2a9c0d8e7b6a5f4e3d2c1b0a998877"}})");
    // The raw literal keeps its backslashes, so the parser really meets \/, the escaped form of a
    // solidus.
    QTest::newRow("upload link") << QByteArray(
        R"({"code":0,"msg":"success","data":{"file_id":"5f1c0e9a7d2b4c6e8a0b1c2d3e4f5a6b",)"
        R"("url":"https:\/\/127.0.0.1:4431\/objects\/5f1c0e9a?expires=1700000000&maxlen=5&sig=ab",)"
        R"("upload_req_header":{"Content-Type":"application\/octet-stream","x-amz-acl":"private",)"
        R"("x-amz-content-maxlength":"5","x-amz-server-side-encryption":"AES256"}}})");
    QTest::newRow("translation query") << QByteArray(
        R"({"code":0,"msg":"success","data":{"job_id":"0a1b2c3d","progress":100,"err_code":0,)"
        R"("sleep_time":1,"files":[{"file_id":"5f1c","ext_info":{"trans":{"url":"https://h/r?s=1"},)"
        R"("ocr":{"url":"https://h/o?s=2"},"transtype":"ec"}}]}})");
    QTest::newRow("picture query") << QByteArray(
        "{\"code\":0,\"msg\":\"success\",\"data\":{\"progress\":100,\"files\":[{\"ext_info\":"
        "{\"data\":\"Line \\\"one\\\"\\n\\u4e2d\xe6\x96\x87 \\ud83d\\ude00 "
        "\xf0\x9f\x98\x80\"}}]}}");
    QTest::newRow("refusal") << QByteArray(
        R"({"code":10010,"msg":"token unknown or expired","data":{}})");
    QTest::newRow("pretty, BOM, CRLF") << QByteArray("\xef\xbb\xbf{\r\n  \"code\" : 0 ,\r\n"
                                                     "\t\"data\" : { }\r\n}\r\n");
    // 9007199254740993 is 2^53+1, the first whole number a double cannot hold;
    // -9223372036854775808 is the lowest 64-bit integer, and the number after it exceeds 64 bits.
    // The JSON grammar has no 1. or .5; what counts is that both parsers treat them alike.
    QTest::newRow("numbers") << QByteArray(
        R"([0,-0,1.5,-2.5e-3,1E5,9007199254740993,-9223372036854775808,123456789012345678901234,1.,.5])");
    QTest::newRow("literals, empties") << QByteArray(R"([true,false,null,{},[],"",{"":""}])");
    QTest::newRow("any byte escaped") << QByteArray("[\"\\q\\\xc3\\\x80\"]");
    // The length is given because the text holds a NUL byte, where a QByteArray made from a plain
    // C string would end.
    QTest::newRow("control characters raw") << QByteArray("[\"a\x01\tb\", \"\0\"]", 13);
    // Written as escapes, the characters after the NUL still count, so these are two keys. With
    // raw NUL bytes they are one, as a row of the repeated-key table shows.
    QTest::newRow("keys alike up to an escaped NUL")
        << QByteArray(R"({"a\u0000b":[1],"a\u0000c":[2]})");
    // Two different lone halves stay two keys, whereas a lone half beside U+FFFD counts as a
    // repeat in the repeated-key table.
    QTest::newRow("two lone surrogates") << QByteArray(R"({"\ud800":[1],"\udc00":[2]})");
    // "data" and "datb" have the same length, and "dat" is the start of both, so a comparison that
    // stops early or ignores the length would see repeats here.
    QTest::newRow("keys differing in the last byte")
        << QByteArray(R"({"data":{"x":[1]},"datb":{"y":2},"dat":[3]})");
    // One "k" and 40 filler members: more than 16 members, yet no key repeats, so nothing may be
    // dropped.
    QByteArray wide = "{\"k\":[0]" + filler(0, 40, 1) + "}";
    QTest::newRow("41 distinct keys") << wide;
    QTest::newRow("nested 1024 deep")
        << QByteArray(1023, '[') + "{\"a\":[1],\"b\":2}" + QByteArray(1023, ']');

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("blank") << QByteArray("  \n");
    QTest::newRow("not a container") << QByteArray(R"("text")");
    QTest::newRow("unterminated object") << QByteArray(R"({"a":1)");
    QTest::newRow("comma before the end") << QByteArray(R"({"a":1,})");
    QTest::newRow("comma before the end of an array") << QByteArray("[1,]");
    QTest::newRow("no colon") << QByteArray(R"({"a" 1})");
    QTest::newRow("short literal") << QByteArray(R"({"a":nul})");
    QTest::newRow("literal at the end") << QByteArray("[null");
    QTest::newRow("leading zero") << QByteArray(R"({"a":01})");
    QTest::newRow("lone minus") << QByteArray(R"({"a":-})");
    QTest::newRow("exponent without digits") << QByteArray("[1e]");
    // A double reaches only about 1.8e308.
    QTest::newRow("number too large") << QByteArray("[1e400]");
    QTest::newRow("number at the end") << QByteArray("[1");
    QTest::newRow("short \\u") << QByteArray(R"(["\u12"])");
    QTest::newRow("bad hex") << QByteArray(R"(["\u12g4"])");
    // The backslash covers only the byte c3, which leaves a9 as a continuation byte with no start.
    // In the row of escaped bytes above, both bytes have a backslash of their own.
    QTest::newRow("escaped multi-byte character") << QByteArray("[\"\\\xc3\xa9\"]");
    // c3 announces one continuation byte in the range 80 to bf, but 28 is an opening bracket.
    QTest::newRow("bad UTF-8") << QByteArray("[\"\xc3\x28\"]");
    // c0 80 is the character NUL spread over two bytes, a form UTF-8 forbids.
    QTest::newRow("overlong UTF-8") << QByteArray("[\"\xc0\x80\"]");
    // ed a0 80 would decode to U+D800, half of a surrogate pair, which must not appear in UTF-8.
    QTest::newRow("encoded surrogate") << QByteArray("[\"\xed\xa0\x80\"]");
    // f4 90 80 80 would decode to U+110000, one past the last code point.
    QTest::newRow("past U+10FFFF") << QByteArray("[\"\xf4\x90\x80\x80\"]");
    QTest::newRow("unterminated string") << QByteArray(R"(["abc)");
    QTest::newRow("garbage after") << QByteArray("{} x");
    QTest::newRow("nested 1025 deep") << QByteArray(1025, '[') + QByteArray(1025, ']');
}

void TestCommon::jsonTextAsQtReadsIt()
{
    QFETCH(QByteArray, text);
    // Without repeated keys the text can serve as its own expectation.
    compareReadings(text, text);
}

// The minimal reproducers of which member Qt 5.15's parser keeps when an object repeats a key:
// it sorts the members by key and keeps one of each run, with std::sort, which is stable only
// as the insertion sort it uses up to 16 elements. Past that any of them may be kept. Whole
// numbers hold no memory, so Qt itself is asked here.
void TestCommon::qtKeepsWhichRepeat_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kept"); // the value of "r" in the document

    QTest::newRow("the last of two") << QByteArray(R"({"r":1,"r":2})") << 2;
    QTest::newRow("the last of three") << QByteArray(R"({"r":1,"k":0,"r":2,"r":3})") << 3;
    // Two "r" and 15 filler members, k00 to k14, make 17, just past the limit of the stable sort;
    // here the first "r" wins.
    QTest::newRow("17 members: the first")
        << QByteArray(R"({"r":0,"r":1)" + filler(0, 15, 2) + "}") << 0;
    // k00, "r", k01 to k14 and a last "r" are again 17 members. The value 1 wins over 16, so
    // neither "the last one" nor "the first member" would do as a rule.
    QTest::newRow("17 members: not the last member")
        << QByteArray(R"({"k00":0,"r":1)" + filler(1, 14, 2) + R"(,"r":16})") << 1;
}

void TestCommon::qtKeepsWhichRepeat()
{
    QFETCH(QByteArray, text);
    QFETCH(int, kept);

    // Qt is asked first, so a Qt that picks differently shows up here and not as a puzzling
    // failure in the later tests.
    QCOMPARE(QJsonDocument::fromJson(text).object().value(QLatin1String("r")).toInt(), kept);
    QCOMPARE(jsonFromText(text).object().value(QLatin1String("r")).toInt(), kept);
}

// Texts that repeat a key where Qt's parser would lose the memory of the member it drops: they
// read as twin does, the same text with the dropped value a string of the same length, which
// Qt drops without loss. Under LeakSanitizer (make test-sanitize) a leak fails the test.
void TestCommon::jsonTextRepeatedKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("twin");
    QTest::addColumn<int>("times");

    // The dropped {"pad":"x"} takes 11 bytes, as do nine underscores with their two quotes.
    QTest::newRow("the reply's data")
        << QByteArray(R"({"code":0,"data":{"pad":"x"},"data":{"j":1}})")
        << QByteArray(R"({"code":0,"data":"_________","data":{"j":1}})") << 1;
    QTest::newRow("deep") << QByteArray(R"({"d":{"files":[{"ext":{"data":["a"],"data":"b"}}]}})")
                          << QByteArray(R"({"d":{"files":[{"ext":{"data":"___","data":"b"}}]}})")
                          << 1;
    // The dropped {} becomes "", the shortest replacement there is, two bytes for two. The two
    // objects in the array have to be handled independently.
    QTest::newRow("in arrays") << QByteArray(R"([{"a":[1],"a":2},{"b":{},"b":{"c":[3]}}])")
                               << QByteArray(R"([{"a":"_","a":2},{"b":"","b":{"c":[3]}}])") << 1;
    // The first outer "a" goes as a whole, its own repeat included. In the second one, the inner
    // repeat is resolved again and [4] stays.
    QTest::newRow("both levels") << QByteArray(R"({"a":{"b":[1],"b":[2]},"a":{"b":[3],"b":[4]}})")
                                 << QByteArray(R"({"a":"_______________","a":{"b":"_","b":[4]}})")
                                 << 1;
    QTest::newRow("escaped key, then plain")
        << QByteArray(R"({"d\u0061ta":{"x":1},"data":{"y":2}})")
        << QByteArray(R"({"d\u0061ta":"_____","data":{"y":2}})") << 1;
    QTest::newRow("plain key, then escaped")
        << QByteArray(R"({"data":{"x":1},"d\u0061ta":{"y":2}})")
        << QByteArray(R"({"data":"_____","d\u0061ta":{"y":2}})") << 1;
    QTest::newRow("escaped solidus")
        << QByteArray(R"({"a\/b":[1],"a/b":[2]})") << QByteArray(R"({"a\/b":"_","a/b":[2]})") << 1;
    // Qt finds a lone surrogate equal to U+FFFD, and raw keys equal up to a NUL byte.
    QTest::newRow("lone surrogate and U+FFFD")
        << QByteArray("{\"\\ud800\":[1],\"\xef\xbf\xbd\":[2]}")
        << QByteArray("{\"\\ud800\":\"_\",\"\xef\xbf\xbd\":[2]}") << 1;
    QTest::newRow("raw keys alike up to a NUL")
        << QByteArray("{\"a\0b\":[1],\"a\0c\":[2]}", 21)
        << QByteArray("{\"a\0b\":\"_\",\"a\0c\":[2]}", 21) << 1;
    // Here the first "r" is kept, so the twin replaces the second one. Code that drops the earlier
    // member on principle would fail.
    QTest::newRow("17 members: the kept one first")
        << QByteArray(R"({"r":[0],"r":[1])" + filler(0, 15, 2) + "}")
        << QByteArray(R"({"r":[0],"r":"_")" + filler(0, 15, 2) + "}") << 1;
    // The same 17 keys as in the second such row of qtKeepsWhichRepeat(): the first "r" stays and
    // the last member goes.
    QTest::newRow("17 members: the last member dropped")
        << QByteArray(R"({"k00":0,"r":[1])" + filler(1, 14, 2) + R"(,"r":[16]})")
        << QByteArray(R"({"k00":0,"r":[1])" + filler(1, 14, 2) + R"(,"r":"__"})") << 1;
    // The inner object is complete and its repeat resolved before the x makes the whole text fail.
    // Error and offset must still match.
    QTest::newRow("then garbage") << QByteArray(R"([{"a":[1],"a":2},x])")
                                  << QByteArray(R"([{"a":"_","a":2},x])") << 1;
    // 1100 further brackets go past the parser's nesting limit, so the failure again comes after a
    // repeat has been dropped.
    QTest::newRow("then too deep")
        << QByteArray(R"([{"a":[1],"a":2},)") + QByteArray(1100, '[')
        << QByteArray(R"([{"a":"_","a":2},)") + QByteArray(1100, '[') << 1;
    // Qt chooses among repeats when an object closes. This one does not close, so nothing is
    // dropped and the twin is the text itself.
    QTest::newRow("in an object never closed")
        << QByteArray(R"({"a":[1],"a":2)") << QByteArray(R"({"a":[1],"a":2)") << 1;
    // Forty query replies whose first "data" holds 10 MB: Qt alone keeps 400 MB for good.
    const QByteArray pad(10 * 1024 * 1024, 'x');
    // Around the padding, {"pad":" and "} add ten bytes; in the twin, two quotes and eight
    // underscores add the same ten.
    QTest::newRow("40 replies, 10 MB dropped each")
        << QByteArray(R"({"code":0,"data":{"pad":")" + pad + R"("},"data":{"job_id":"J"}})")
        << QByteArray(R"({"code":0,"data":")" + pad + R"(________","data":{"job_id":"J"}})") << 40;
}

void TestCommon::jsonTextRepeatedKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, twin);
    QFETCH(int, times);

    // Guards the table: with unequal lengths, the error offsets compared below would refer to
    // different places.
    QCOMPARE(twin.size(), text.size());
    for (int i = 0; i < times; ++i) {
        // Only the text goes through jsonFromText(); Qt's parser reads the twin, where the dropped
        // value is a string.
        compareReadings(text, twin);
    }
}

// Objects of 17 to 200 members with few keys, so that most repeat: every member holds an
// object, and Qt's pick is read from the same keys with whole numbers as values.
void TestCommon::jsonTextRepeatsInLargeObjects_data()
{
    QTest::addColumn<int>("members");
    QTest::addColumn<int>("keys");

    QTest::newRow("17 of 3") << 17 << 3;
    QTest::newRow("40 of 20") << 40 << 20;
    QTest::newRow("45 of 29") << 45 << 29;
    QTest::newRow("200 of 50") << 200 << 50;
}

void TestCommon::jsonTextRepeatsInLargeObjects()
{
    QFETCH(int, members);
    QFETCH(int, keys);

    // The seed depends on the row alone, 17003 for "17 of 3", so a failing row fails again with
    // the same keys.
    QRandomGenerator random(quint32(members * 1000 + keys));
    QByteArray numbers = "{";
    QByteArray objects = "{";
    for (int i = 0; i < members; ++i) {
        // bounded(keys) gives 0 to keys - 1. With 17 members and 3 keys, at least 14 members
        // repeat an earlier key.
        const QByteArray key = "\"k" + QByteArray::number(random.bounded(keys)) + "\":";
        const QByteArray separator = i == 0 ? "" : ",";
        // The member's position is its value, which later tells which of the repeats was kept. For
        // i = 5 and key k2, the two texts get "k2":5 and "k2":{"v":[5]}.
        numbers += separator + key + QByteArray::number(i);
        objects += separator + key + "{\"v\":[" + QByteArray::number(i) + "]}";
    }
    numbers += "}";
    objects += "}";
    // Which member the sort leaves in place depends on the keys and their order, not on the
    // values, so this pick holds for the text with objects too.
    const QJsonObject picked = QJsonDocument::fromJson(numbers).object();
    const QJsonObject read = jsonFromText(objects).object();
    QCOMPARE(read.keys(), picked.keys());
    for (auto it = picked.constBegin(); it != picked.constEnd(); ++it) {
        // Rebuilds the object that was written at the position Qt picked: a value of 5 stands for
        // {"v":[5]}.
        const QJsonObject kept { { "v", QJsonArray { it.value().toInt() } } };
        QCOMPARE(read.value(it.key()), QJsonValue(kept));
    }
}

#include "tst_common.moc"
