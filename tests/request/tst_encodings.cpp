// The request layer's own encoders, each against the Qt function it stands in for: the payload
// text of a step reply against QJsonDocument::toJson, and the signature's SHA-1 and HMAC-SHA1
// against QCryptographicHash and QMessageAuthenticationCode (and the RFC's test vectors).

#include "request/jsonwriter.h"
#include "request/requestsigning.h"
#include "request/sha1.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <limits>

// Holds encoders that must match byte for byte, not just in meaning: JSON text that parses alike
// but is spaced or escaped differently fails here. Slots with a _data partner run once per row,
// the row giving the input and, for the HMAC vectors, the expected hex. The other slots build
// their input from generators with fixed seeds, so a failure comes back at the same iteration. The
// slots share no state, and each makes its own encoder objects, so they can run alone or in
// another order.
class TestEncodings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void payloadTextAsQtWritesIt_data();
    void payloadTextAsQtWritesIt();
    void payloadTextOfRandomObjects();
    void sha1Vectors_data();
    void sha1Vectors();
    void sha1CompressionsAgree();
    void hmacVectors_data();
    void hmacVectors();
    void hmacAgainstQt();
};

void TestEncodings::payloadTextAsQtWritesIt_data()
{
    QTest::addColumn<QByteArray>("reply"); // the "data" object as a reply carries it

    QTest::newRow("empty") << QByteArray("{}");
    QTest::newRow("upload link") << QByteArray(
        R"({"file_id":"f-1","url":"https://s/x?a=1&b=%20","upload_req_header":)"
        R"({"Content-Type":"application/octet-stream","x-amz-acl":"private"}})");
    QTest::newRow("query done") << QByteArray(
        R"({"progress":100,"err_code":0,"files":[{"ext_info":{"transtype":"EC",)"
        R"("ocr":{"url":"u1"},"trans":{"url":"u2"},"data":"text"}}],"sleep_time":0})");
    QTest::newRow("empty containers")
        << QByteArray(R"({"a":{},"b":[],"c":[{}],"d":[[]],"e":{"f":{}}})");
    QTest::newRow("literals") << QByteArray(R"({"t":true,"f":false,"n":null,"a":[true,null]})");
    // The values sit where integer and double storage part: 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, 18446744073709551615 is 2^64 - 1 and too large for qint64, and
    // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64.
    QTest::newRow("numbers at the edges") << QByteArray(
        R"({"big":9223372036854775807,"small":-9223372036854775808,)"
        R"("int53":9007199254740993,"over":1e20,"u64":18446744073709551615,)"
        R"("justunder":18446744073709549568,"frac":0.1,"tiny":1e-32,"neg":-3,)"
        R"("e15":1e15,"half":-0.5,"negzero":-0.0,"huge":1e300,"third":0.3333333333333333})");
    // 9007199254740991 and 9007199254740992 are 2^53 - 1 and 2^53. The last two, 2.0 and 5e3, are
    // whole values spelled with a fraction or an exponent; the expected text is whatever Qt makes
    // of them.
    QTest::newRow("whole numbers") << QByteArray(
        R"({"zero":0,"one":1,"minus":-1,"ten":10,"below53":9007199254740991,)"
        R"("minus53":-9007199254740991,"at53":9007199254740992,"millions":-1234567890,)"
        R"("two":2.0,"exp":5e3})");
    // The parser decodes these escapes first, so the writer meets real control characters and has
    // to choose the escaped form itself. The \/ arrives as a plain slash.
    QTest::newRow("escapes") << QByteArray(
        "{\"q\":\"a\\\"b\\\\c\\/d\",\"c\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\"}");
    QTest::newRow("beyond ASCII") << QByteArray(
        "{\"k\\u00e9y\":\"\\u00e9\\u4e2d\\ud83d\\ude00 \\u2028\",\"\\u00ff\":1}");
    // A surrogate without its partner has no UTF-8 form, so the writer must put out the same
    // replacement as Qt, at the start, in the middle and at the end of a string.
    QTest::newRow("unpaired surrogates")
        << QByteArray(R"({"hi":"a\ud800b","lo":"\udc00","rev":"\udc00\ud800","end":"x\ud83d"})");
    QTest::newRow("deep") << QByteArray(R"({"a":[1,[2,[3,{"b":[4,{"c":"d"}]}]]]})");
    // QJsonObject keeps its keys sorted, so the expected order is the empty key, B, _, a, aa, b
    // and not the order of the reply.
    QTest::newRow("key order") << QByteArray(R"({"b":1,"a":2,"B":3,"_":4,"aa":5,"":6})");
}

// The text a step's record carries is exactly what QJsonDocument writes of the same object.
void TestEncodings::payloadTextAsQtWritesIt()
{
    QFETCH(QByteArray, reply);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
    // Checked before the comparison because a mistyped row would parse to an empty object, on
    // which both writers agree without testing anything.
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(indentedJson(document.object()), document.toJson());
}

void TestEncodings::payloadTextOfRandomObjects()
{
    QRandomGenerator random(20261225);
    // Short words, and longer ones whose first character to escape or encode comes after
    // whole runs of eight plain ones or within them.
    const QStringList words { QStringLiteral("a"), QStringLiteral("url"), QStringLiteral("\u00e9"),
        QStringLiteral("tab\there"), QString(QChar(0xd800)), QStringLiteral("\"q\""),
        QStringLiteral("https://host.example/objects/a?x=1&y=2"),
        QStringLiteral("abcdefgh\"ijklmnop\\qrstuvwx"), QStringLiteral("abcdefgh\u00e9ijklmnopq"),
        QStringLiteral("0123456789abcdef\x01tail of it"),
        QStringLiteral("abcdefghijklmno\u4e2d\U0001F600") + QChar(0xdc00) + QStringLiteral("end") };
    std::function<QJsonValue(int)> value = [&](int depth) -> QJsonValue {
        // Below depth 4 containers may still be drawn; from there on bounded(5) leaves just the
        // scalar cases 0 to 4, which ends the recursion.
        switch (random.bounded(depth > 3 ? 5 : 7)) {
        case 0:
            return QJsonValue(random.bounded(2) == 1);
        case 1:
            return QJsonValue();
        case 2:
            // Dividing a random 64-bit value by 10^0 to 10^24 spreads the doubles from about 9e18
            // down to below 1e-5, so both plain and exponent notation come up.
            return QJsonValue(
                double(qint64(random.generate64())) / std::pow(10.0, random.bounded(25)));
        case 3:
            // The shift by 0 to 63 bits gives integers of every bit length, where unshifted ones
            // would nearly all have 18 or 19 digits. A shift of 63 leaves 0 or -1.
            return QJsonValue(qint64(random.generate64()) >> random.bounded(64));
        case 4:
            return QJsonValue(
                words.at(random.bounded(words.size())) + QString::number(random.bounded(100)));
        case 5: {
            QJsonArray array;
            for (int i = random.bounded(4); i > 0; --i) {
                array.append(value(depth + 1));
            }
            return array;
        }
        default: {
            QJsonObject object;
            for (int i = random.bounded(4); i > 0; --i) {
                // The counter ends the key, so two draws of the same word within one object still
                // give two members.
                object.insert(
                    words.at(random.bounded(words.size())) + QString::number(i), value(depth + 1));
            }
            return object;
        }
        }
    };
    for (int i = 0; i < 2000; ++i) {
        QJsonObject object;
        for (int n = random.bounded(6); n > 0; --n) {
            object.insert(QStringLiteral("k%1").arg(n), value(0));
        }
        const QByteArray qt = QJsonDocument(object).toJson();
        QCOMPARE(indentedJson(object), qt);
    }
}

void TestEncodings::sha1Vectors_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("abc") << QByteArray("abc");
    QTest::newRow("two blocks") << QByteArray(
        "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    // Padding takes at least 9 bytes, the 0x80 byte and the 8-byte length. 55 + 9 = 64 just fits
    // one block, 56 spills into a second, and 64 is a full block followed by one of padding alone.
    QTest::newRow("55 bytes") << QByteArray(55, 'x');
    QTest::newRow("56 bytes") << QByteArray(56, 'x');
    QTest::newRow("64 bytes") << QByteArray(64, 'x');
    QTest::newRow("a million a") << QByteArray(1000000, 'a');
}

void TestEncodings::sha1Vectors()
{
    QFETCH(QByteArray, message);
    const QByteArray expected = QCryptographicHash::hash(message, QCryptographicHash::Sha1);
    QCOMPARE(Sha1::hash(message), expected);
    // Fed in pieces that cross the block ends, through both compressions.
    for (const Sha1::Compression compression :
        { Sha1::Compression::Best, Sha1::Compression::Portable }) {
        // 1 << 20 is larger than the longest message, so that round feeds it in one call. For the
        // empty message the inner loop does not run and result() is taken without any addData().
        for (int piece : { 1, 7, 63, 65, 1 << 20 }) {
            Sha1 sha(compression);
            for (int at = 0; at < message.size(); at += piece) {
                sha.addData(message.mid(at, piece));
            }
            QCOMPARE(sha.result(), expected);
        }
    }
}

// The processor's SHA instructions (where this machine has them) and the portable compression
// give Qt's digest for random messages of every length over a few blocks.
void TestEncodings::sha1CompressionsAgree()
{
    // A note and not a skip: the portable compression still has to be compared with Qt on such a
    // machine.
    if (!Sha1::hasInstructions()) {
        qInfo("this processor has no SHA instructions: only the portable compression runs");
    }
    QRandomGenerator random(20261226);
    // Lengths 0 to 699 reach into the eleventh 64-byte block, so each possible fill of the last
    // block occurs at least ten times.
    for (int length = 0; length < 700; ++length) {
        QByteArray message(length, Qt::Uninitialized);
        for (char& c : message) {
            c = char(random.bounded(256));
        }
        const QByteArray expected = QCryptographicHash::hash(message, QCryptographicHash::Sha1);
        Sha1 best(Sha1::Compression::Best);
        best.addData(message);
        Sha1 portable(Sha1::Compression::Portable);
        portable.addData(message);
        QCOMPARE(best.result(), expected);
        QCOMPARE(portable.result(), expected);
    }
}

void TestEncodings::hmacVectors_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("hex");

    // RFC 2202, section 3.
    QTest::newRow("1") << QByteArray(20, '\x0b') << QByteArray("Hi There")
                       << QByteArray("b617318655057264e28bc0b6fb378c8ef146be00");
    QTest::newRow("2") << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
                       << QByteArray("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    QTest::newRow("3") << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
                       << QByteArray("125d7342b9ac11cd91a39af48aa17b4f63f175d3");
    // HMAC replaces a key longer than SHA-1's 64-byte block by its 20-byte digest; the 80-byte
    // keys here and in case 7 take that path.
    QTest::newRow("6, key longer than a block")
        << QByteArray(80, '\xaa')
        << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
        << QByteArray("aa4ae5e15272d00e95705637ce8a3b55ed402112");
    QTest::newRow("7") << QByteArray(80, '\xaa')
                       << QByteArray("Test Using Larger Than Block-Size Key and Larger Than One "
                                     "Block-Size Data")
                       << QByteArray("e8e99d0f45237d786d6bbaa7965c7808bbff1a91");
}

void TestEncodings::hmacVectors()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, hex);
    const HmacSha1 keyed(key);
    QCOMPARE(keyed.mac(message).toHex(), hex);
    // The kept state serves the next message as well.
    QCOMPARE(keyed.mac(message).toHex(), hex);
    // The signature is the Base64 of the hex text, not of the 20 raw bytes: 40 hex characters
    // become 56 characters.
    QCOMPARE(hmacSha1Base64(key, message), QString::fromLatin1(hex.toBase64()));
}

void TestEncodings::hmacAgainstQt()
{
    QRandomGenerator random(1225);
    for (int i = 0; i < 500; ++i) {
        // Key lengths 0 to 129 fall on both sides of the 64-byte block, and messages of 0 to 299
        // bytes include the empty one.
        QByteArray key(random.bounded(130), Qt::Uninitialized);
        QByteArray message(random.bounded(300), Qt::Uninitialized);
        for (char& c : key) {
            c = char(random.bounded(256));
        }
        for (char& c : message) {
            c = char(random.bounded(256));
        }
        QCOMPARE(HmacSha1(key).mac(message),
            QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha1));
    }
}

// Runs under a QCoreApplication, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestEncodings)
#include "tst_encodings.moc"
