// tavi-cloud's request handling from the wire: an emulator in this process (plain HTTP on
// loopback) receives fuzzed requests to each endpoint, signed correctly or not, with fuzzed
// queries, headers and bodies. A reply that comes must be a whole HTTP reply, and the handlers
// run under the sanitizers here, so any fault in them ends the run.

#include <request/krequesttavimanager.h>
#include <tools/tavi-cloud/cloudconfig.h>
#include <tools/tavi-cloud/cloudservice.h>

#include <kpluginssettings.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The emulator's configuration and the signer's settings both get this pair, so a signature made
// here can pass the emulator's check.
const char* const kAccessKey = "0123456789ABCDEF";
const char* const kSecret = "0123456789ABCDEF0123456789ABCDEF";

// The abort is what marks the input as a finding. The detail is cut to 300 bytes, and "%s" stops
// at the first zero byte in it.
[[noreturn]] void fail(const char* what, const QByteArray& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail.left(300).constData());
    std::abort();
}

// One request on a connection of its own; the reply up to the server's close, or what came
// within the time limit.
QByteArray exchange(quint16 port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The five seconds bound a single blocking call, not the exchange as a whole.
    timeval limit { 5, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    QByteArray reply;
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // A refused connection or a short send leaves the reply empty, which the fuzz target does not
    // count as a finding. MSG_NOSIGNAL matters because a server that closes early would otherwise
    // end this process with SIGPIPE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
            == ssize_t(request.size())) {
        char buffer[16384];
        // Linux does not keep TCP_QUICKACK set for good, so the loop sets it again before each
        // read.
        const int one = 1;
        for (;;) {
            // The server writes its head and body apart; a delayed acknowledgement would hold
            // the second for 40 ms.
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero is the server's close, a negative value a timeout or a reset; in both cases the
            // bytes read so far are kept.
            if (n <= 0)
                break;
            reply.append(buffer, int(n));
        }
    }
    ::close(fd);
    return reply;
}

// What the inputs of one process share. The configuration file and the state folder lie in dir,
// which is removed on destruction, so dir has to live as long as service.
struct Cloud
{
    QTemporaryDir dir;
    std::unique_ptr<CloudService> service;
    quint16 translate = 0;
    quint16 picture = 0;
    quint16 storage = 0;
    std::unique_ptr<KRequestTaviManager> signer;
    QByteArray token;
};

quint16 portOf(const QJsonObject& info, const char* name)
{
    return quint16(
        info.value(QLatin1String(name)).toString().section(QLatin1Char(':'), -1).toUInt());
}

// The length is computed from the body, so the framing stays right whatever the fuzzer puts in the
// headers. "Connection: close" is needed by exchange, which reads until the server closes.
QByteArray requestBytes(const QByteArray& method, const QByteArray& target,
    const QVariantMap& headers, const QByteArray& body)
{
    QByteArray out
        = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        out += it.key().toUtf8() + ": " + it.value().toString().toUtf8() + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return out;
}

// The path must be the one sent, suffix included, or the signature would cover another request.
// While cloud() is still fetching the token, the token header goes out empty.
QVariantMap signedHeaders(Cloud& cloud, const QByteArray& method, const QByteArray& path)
{
    QVariantMap headers;
    cloud.signer->addCommonHeaders(
        headers, QString::fromLatin1(method).toLower(), QString::fromLatin1(path));
    cloud.signer->addSessionCookie(headers);
    headers.insert(QStringLiteral("token"), QString::fromLatin1(cloud.token));
    return headers;
}

// Builds the emulator and the signer on the first call and reuses them for later inputs, so state
// left by one input can affect the next. The object is never deleted, which keeps its destructors
// from running at exit after Qt's own statics are gone.
Cloud& cloud()
{
    static Cloud* made = [] {
        auto* c = new Cloud;
        const QString configPath = c->dir.filePath(QStringLiteral("config.json"));
        QFile file(configPath);
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(
            QJsonObject { { "production",
                QJsonObject { { "accessKeyId", kAccessKey }, { "secretKey", kSecret } } } })
                       .toJson());
        file.close();
        // Both arrays need names: argv points into their buffers until parse returns.
        QByteArray path = QFile::encodeName(configPath);
        QByteArray state = QFile::encodeName(c->dir.filePath(QStringLiteral("state")));
        char a0[] = "tavi-cloud", a1[] = "--http", a2[] = "--config", a4[] = "--threads",
             a5[] = "16", a6[] = "--state-dir", a8[] = "--steps", a9[] = "2";
        char* argv[] = { a0, a1, a2, path.data(), a4, a5, a6, state.data(), a8, a9, nullptr };
        CloudConfig config;
        QString error;
        bool help = false;
        // Ten counts the entries before the closing nullptr; it has to change with the argument
        // list.
        if (!config.parse(10, argv, &error, &help))
            fail("configuration refused", error.toUtf8());
        c->service = std::make_unique<CloudService>(config);
        if (!c->service->start(&error))
            fail("tavi-cloud did not start", error.toUtf8());
        // The addresses are read from the started service, so this cannot move above start.
        const QJsonObject info = c->service->readyInfo();
        c->translate = portOf(info, "translate");
        c->picture = portOf(info, "picture");
        c->storage = portOf(info, "storage");

        // The signer is not handed the key pair directly; it is stored here and synced before the
        // signer is made.
        KPluginsSettings settings;
        settings.beginGroup(QStringLiteral("taviservice"));
        settings.setValue(QStringLiteral("baseUrl"), info.value("translate").toString());
        settings.setValue(QStringLiteral("accessKeyId"), QLatin1String(kAccessKey));
        settings.setValue(QStringLiteral("secretKey"), QLatin1String(kSecret));
        settings.setValue(QStringLiteral("isTransTest"), false);
        settings.endGroup();
        settings.sync();
        c->signer = std::make_unique<KRequestTaviManager>(nullptr);
        c->signer->setCallerId(QStringLiteral("fuzz"));
        c->signer->setCallerTag(QStringLiteral("fuzz"));
        c->signer->setSessionId(QStringLiteral("sid"));
        const QByteArray reply = exchange(c->translate,
            requestBytes("GET", "/api/v1/token", signedHeaders(*c, "GET", "/api/v1/token"), {}));
        // No separate check is needed for a bad reply: with no blank line indexOf gives -1, mid
        // starts at 3, and what is left does not parse to a token. The test for an empty token
        // below catches it.
        const QByteArray body = reply.mid(reply.indexOf("\r\n\r\n") + 4);
        c->token = QJsonDocument::fromJson(body)
                       .object()
                       .value("data")
                       .toObject()
                       .value("token")
                       .toString()
                       .toLatin1();
        if (c->token.isEmpty())
            fail("no token from the emulator", reply);
        return c;
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // QCoreApplication keeps a reference to argc and uses argv later, so both must live as long as
    // app. app itself must exist before cloud() starts the service.
    static int argc = 1;
    static char name[] = "fuzz_tavicloud_requests";
    static char* argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    Cloud& c = cloud();

    struct Endpoint
    {
        const char* method;
        const char* path;
        int port; // 0 translate, 1 picture, 2 storage
    };
    // The fuzzer's number picks a row by index, so adding or moving rows changes what saved inputs
    // mean. The query path is listed twice because two ports are asked for it.
    static const Endpoint endpoints[] = {
        { "GET", "/api/v1/token", 0 },
        { "POST", "/api/v2/storage/nyo/upload/link", 0 },
        { "POST", "/api/v1/business/translate/ai_fulltext/commit", 0 },
        { "POST", "/api/v1/business/pictures/pic2txt/commit", 1 },
        { "GET", "/api/v1/query", 0 },
        { "GET", "/api/v1/query", 1 },
        { "DELETE", "/api/v1/cancel", 0 },
        { "PUT", "/objects/0123456789abcdef0123456789abcdef", 2 },
        { "GET", "/results/0123456789abcdef0123456789abcdef/trans", 2 },
        { "GET", "/elsewhere", 0 },
    };
    // The order of the Consume calls below is the input format; reordering them gives saved inputs
    // another meaning.
    FuzzedDataProvider in(bytes, size);
    const Endpoint& e = endpoints[in.ConsumeIntegralInRange<size_t>(0, std::size(endpoints) - 1)];
    QByteArray path = e.path;
    // One value in eight extends the path. Slashes stay as they are and can add segments, while
    // blanks and control bytes are encoded so that the request line stays whole: "a b/c" becomes
    // "a%20b/c".
    if (in.ConsumeIntegralInRange(0, 7) == 0)
        path += QByteArray::fromStdString(in.ConsumeRandomLengthString(20)).toPercentEncoding("/");
    QByteArray query = QByteArray::fromStdString(in.ConsumeRandomLengthString(60));
    // Leaving "=&%" alone lets real pairs through, and broken escapes such as "%zz" too.
    query = query.toPercentEncoding("=&%");
    QVariantMap headers;
    // Three values in four are signed. The signature is made from the path without the query.
    if (in.ConsumeIntegralInRange(0, 3) != 0)
        headers = signedHeaders(c, e.method, path);
    // Up to two headers are added. An insert under a name already in the map replaces its value,
    // so a signed request may lose its valid token or signature. Line breaks become blanks, since
    // they would end the header early.
    for (int i = in.ConsumeIntegralInRange(0, 2); i > 0; --i) {
        static const char* const names[]
            = { "Date", "Authorization", "token", "cookie", "Content-Type", "Client-Type" };
        const QByteArray value = QByteArray::fromStdString(in.ConsumeRandomLengthString(40))
                                     .replace('\r', ' ')
                                     .replace('\n', ' ');
        // The upper bound 5 is the last index of names and must follow its length.
        headers.insert(QLatin1String(names[in.ConsumeIntegralInRange<size_t>(0, 5)]),
            QString::fromLatin1(value));
    }
    // This takes all that remains, so it has to be the last read from the input.
    const QByteArray body = QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());
    const quint16 port = e.port == 0 ? c.translate : e.port == 1 ? c.picture : c.storage;
    const QByteArray target = query.isEmpty() ? path : path + '?' + query;
    const QByteArray reply = exchange(port, requestBytes(e.method, target, headers, body));
    // Under a burst every worker may be busy past the client's time limit (a picture query
    // waits for its recognition): no reply at all is not a finding, a broken one is.
    if (reply.isEmpty())
        return 0;
    // "HTTP/1.1 " is 9 bytes and the status 3 more, hence 12. In "HTTP/1.1 200 OK" mid(9, 3) is
    // "200"; text that is no number converts to 0 and fails the range check.
    if (!reply.startsWith("HTTP/1.1 ") || reply.size() < 12)
        fail("no whole HTTP reply", target + " -> " + reply);
    const int status = reply.mid(9, 3).toInt();
    if (status < 200 || status > 599)
        fail("a status out of range", reply);
    return 0;
}
