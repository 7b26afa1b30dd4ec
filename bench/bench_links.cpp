// Gets the links that curl needs to move a document's bytes the way a translation job does,
// so bench/run.sh can time curl on the same emulator: "upload FILE" asks for an upload link
// and prints it with the headers the storage expects; "result FILEID" commits the uploaded
// file, polls until it is done and prints the translation's download link.
// Uses the plug-in's own request manager and the settings in XDG_CONFIG_HOME.

#include "request/krequesttavimanager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace {

// Returns the JSON object carried as bytes in a reply's data. Text that does not parse gives an
// empty object, so lookups on it read as empty strings or 0 rather than failing here.
QJsonObject dataObject(const ST_ReplayData& record)
{
    return QJsonDocument::fromJson(record.data.toByteArray()).object();
}

// Ends the event loop with exit code 1, but control still returns to the caller; the handlers
// therefore write "return fail(...)" so that they do not go on to use the failed record. The
// message goes to stderr, which keeps stdout to the key=value lines.
void fail(const char* step, const ST_ReplayData& record)
{
    std::fprintf(stderr, "bench_links: %s failed: resultCode %d, HTTP %d, network %d, %s\n", step,
        record.resultCode, record.httpStatus, record.networkError, qPrintable(record.message));
    QCoreApplication::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    replayDataMetaTypeId();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3
        || (args[1] != QLatin1String("upload") && args[1] != QLatin1String("result"))) {
        std::fprintf(stderr, "usage: bench_links upload FILE | result FILEID\n");
        return 2;
    }
    const bool upload = args[1] == QLatin1String("upload");

    KRequestTaviManager manager(nullptr);
    manager.setCallerId(QStringLiteral("bench"));
    manager.setCallerTag(QStringLiteral("bench"));
    manager.setSessionId(QStringLiteral("bench-links"));

    UploadFile file;
    // In result mode args[2] is a file id rather than a path, so nothing is opened and file stays
    // empty.
    if (upload) {
        QFile input(args[2]);
        if (!input.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bench_links: cannot read %s\n", qPrintable(args[2]));
            return 2;
        }
        file.data = input.readAll();
        file.size = file.data.size();
        // Keeps what follows the last slash: "/tmp/in/doc.txt" gives "doc.txt", and a name without
        // a slash stays whole.
        file.name = args[2].section(QLatin1Char('/'), -1);
    }
    // Declared outside the handlers because each later poll reads it again, after the commit
    // handler has returned.
    QString jobId;

    // The token reply starts the chain, and each handler sends the next request. They capture
    // main's locals by reference, which holds because main waits in app.exec() while they run.
    QObject::connect(&manager, &KRequestTaviManager::sigGetToken,
        [&](const NivraSerial&, const ST_ReplayData& record) {
            if (record.resultCode != 0) {
                return fail("token", record);
            }
            if (upload) {
                manager.uploadLinkV2(file);
            } else {
                manager.commit({ { "fileId", args[2] }, { "transType", 1 }, { "isText", true } });
            }
        });
    QObject::connect(&manager, &KRequestTaviManager::sigUploadLinkV2,
        [&](const NivraSerial&, const ST_ReplayData& record) {
            if (record.resultCode != 0) {
                return fail("upload link", record);
            }
            const QJsonObject link = dataObject(record);
            std::printf("fileId=%s\n", qPrintable(link.value("file_id").toString()));
            std::printf("url=%s\n", qPrintable(link.value("url").toString()));
            const QJsonObject headers = link.value("upload_req_header").toObject();
            for (auto it = headers.begin(); it != headers.end(); ++it) {
                std::printf(
                    "header=%s: %s\n", qPrintable(it.key()), qPrintable(it.value().toString()));
            }
            // Upload mode ends at the link; the document's bytes are not sent from here.
            QCoreApplication::exit(0);
        });
    QObject::connect(&manager, &KRequestTaviManager::sigCommit,
        [&](const NivraSerial&, const ST_ReplayData& record) {
            if (record.resultCode != 0) {
                return fail("commit", record);
            }
            // A commit's data is the job id as plain text, not a JSON object, so it does not go
            // through dataObject().
            jobId = record.data.toString();
            manager.query(jobId);
        });
    QObject::connect(&manager, &KRequestTaviManager::sigQuery,
        [&](const NivraSerial&, const ST_ReplayData& record) {
            if (record.resultCode != 0) {
                return fail("query", record);
            }
            const QJsonObject state = dataObject(record);
            // Anything but 100 polls again after the reply's own sleep_time in seconds: 2 waits
            // 2000 ms. A missing progress reads as 0 and counts as unfinished.
            if (state.value("progress").toInt() != 100) {
                QTimer::singleShot(
                    state.value("sleep_time").toInt() * 1000, [&] { manager.query(jobId); });
                return;
            }
            // The link sits at files[0].ext_info.trans.url; one file was committed, so the first
            // entry is the one wanted.
            const QJsonObject ext
                = state.value("files").toArray().first().toObject().value("ext_info").toObject();
            std::printf(
                "url=%s\n", qPrintable(ext.value("trans").toObject().value("url").toString()));
            QCoreApplication::exit(0);
        });

    // Sent after the handlers are connected, so the reply finds its receiver. With no valid serial
    // there is no reply to wait for, and main returns instead of entering the loop.
    if (!manager.getToken().isValid()) {
        std::fprintf(stderr, "bench_links: the token request was not sent (settings?)\n");
        return 1;
    }
    return app.exec();
}
