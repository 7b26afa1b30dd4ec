// A cloud for the large-input table, in a process of its own: the scripted cloud, answering
// every step of both services with its normal small replies except the one step its mode makes
// huge. Huge bodies are filler sent in slices from one shared block, and an upload is counted
// rather than kept, so that it fits in the same address-space limit as the client it serves.
// Plain HTTP on 127.0.0.1; prints "port N" once it listens, then serves until it is killed.
//
// Modes: normal, error-body (commit: 500 with a 700 MiB body), chunked-result (download: a
// 1.5 GiB chunked body), length-result (download: Content-Length 1.5 GiB), huge-query (query:
// a 300 MiB JSON reply).

#include <fixtures/scriptedcloud.h>

#include <QString>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr qint64 kMiB = qint64(1) << 20;

ScriptedReply filled(int status, const QByteArray& type, qint64 bytes, char filler)
{
    ScriptedReply reply;
    reply.status = status;
    reply.contentType = type;
    reply.fillerBytes = bytes;
    reply.filler = filler;
    return reply;
}

// The huge reply of the mode's endpoint; nullopt for every other request.
std::optional<ScriptedReply> hugeReply(const QString& mode, ScriptedCloud::Endpoint endpoint)
{
    if (mode == QLatin1String("error-body") && endpoint == ScriptedCloud::Commit) {
        return filled(500, "text/plain", 700 * kMiB, 'e');
    }
    if ((mode == QLatin1String("chunked-result") || mode == QLatin1String("length-result"))
        && endpoint == ScriptedCloud::Download) {
        ScriptedReply result = filled(200, "application/octet-stream", 1536 * kMiB, 't');
        result.chunked = mode == QLatin1String("chunked-result");
        return result;
    }
    if (mode == QLatin1String("huge-query") && endpoint == ScriptedCloud::Query) {
        // A JSON object that is valid to its end: {"code":0,"data":{"progress":1,"pad":"..."}}
        ScriptedReply query = filled(200, "application/json", 0, 'p');
        query.body = "{\"code\":0,\"data\":{\"progress\":1,\"pad\":\"";
        query.bodyEnd = "\"}}";
        query.fillerBytes = 300 * kMiB - query.body.size() - query.bodyEnd.size();
        return query;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    const QString mode = QString::fromLocal8Bit(argc > 1 ? argv[1] : "normal");
    ScriptedCloud cloud;
    cloud.setBodyLimit(64 * 1024);
    cloud.setFault(
        [mode](ScriptedCloud::Endpoint endpoint, int, int) { return hugeReply(mode, endpoint); });
    if (!cloud.listen()) {
        std::fprintf(stderr, "bigcloud: cannot listen\n");
        return 1;
    }
    const QString origin = cloud.origin();
    std::printf("port %s\n", qPrintable(origin.mid(origin.lastIndexOf(QLatin1Char(':')) + 1)));
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
