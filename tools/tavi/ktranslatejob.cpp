/*
 * Translates one document from a file or standard input. prepare() checks the output paths and
 * reads the input into m_document, execute() passes it to the service and turns the way the run
 * ended into an exit code, and complete() delivers the results and reports them. prepare() must
 * have succeeded before execute(), which empties m_document and so needs a new prepare() for
 * another run. The recognised text is written only under the conditions in which prepare() checked
 * its path, so the two tests must stay in step.
 */
#include "ktranslatejob.h"

#include "koutputfile.h"
#include "kprogressreporter.h"
#include "kreplayformatter.h"
#include "ksettingscheck.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// The default also covers 0, which toInt() yields when the reply carries no transType.
QString transTypeName(int transType)
{
    switch (transType) {
    case 1:
        return QStringLiteral("ec");
    case 2:
        return QStringLiteral("ce");
    default:
        return QStringLiteral("unknown direction");
    }
}

// The whole document; false with error naming the file and the system's reason.
bool readDocument(const QString& path, QByteArray& data, QString& error)
{
    QFile file;
    bool opened = false;
    // Used for the input as well: the test is about the path "-", which means standard input here.
    if (KOutputFile::isStandardOutput(path)) {
        opened = file.open(stdin, QIODevice::ReadOnly);
    } else if (QFileInfo(path).isDir()) {
        // No open is attempted in this branch, so errno is set by hand for the shared message
        // below.
        errno = EISDIR;
    } else {
        file.setFileName(path);
        opened = file.open(QIODevice::ReadOnly);
    }
    const QString name
        = KOutputFile::isStandardOutput(path) ? QStringLiteral("standard input") : path;
    if (!opened) {
        error = QStringLiteral("cannot read %1: %2")
                    .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Cleared so that an old error is not blamed for this read. readAll() returns whatever it got,
    // so a failure shows only in error(); if errno is still 0 then, EIO supplies the wording.
    errno = 0;
    data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read %1: %2")
                    .arg(name, QString::fromLocal8Bit(std::strerror(errno ? errno : EIO)));
        return false;
    }
    if (data.isEmpty()) {
        error = QStringLiteral("%1 is empty; the service needs a document with content").arg(name);
        return false;
    }
    return true;
}

} // namespace

KTranslateJob::KTranslateJob(
    const KHostCommand& command, KProgressReporter* reporter, QObject* parent)
    : KHostJob(command, reporter, parent)
{ }

QString KTranslateJob::serviceName() const
{
    return QStringLiteral("TaviService");
}

// Everything that can be refused by looking at paths is refused before any input is consumed. An
// empty error is the sign of success, and each later test runs only while it is still empty.
bool KTranslateJob::prepare(QString& error)
{
    const QString input = command().inputFile;
    const QString output = command().outputFile;
    const QStringList inputs { input };
    const bool force = command().force;
    error = KOutputFile::check(output, inputs, force);
    // The recognised text goes beside a file output only, and only a scanned document has it.
    // It was not named, so an existing file there is not replaced unless asked.
    if (error.isEmpty() && !KOutputFile::isStandardOutput(output) && !command().isText) {
        const QString ocrPath = KHostCommand::ocrOutputBeside(output);
        error = KOutputFile::check(ocrPath, inputs, force);
        if (error.isEmpty() && !force && QFileInfo(ocrPath).isFile()) {
            error = QStringLiteral("%1 exists, and the recognised text of the scanned document "
                                   "would replace it; --force replaces it, --text sends the "
                                   "document as text (no recognised text)")
                        .arg(ocrPath);
        }
    }
    if (!error.isEmpty()) {
        return false;
    }
    // Only a hint for someone at a keyboard; piped or redirected input stays quiet.
    if (KOutputFile::isStandardOutput(input) && ::isatty(STDIN_FILENO)) {
        reporter()->info(QStringLiteral("tavi: reading the document from the terminal; end it "
                                        "with Ctrl-D, or give a FILE instead of -"));
    }
    // Read last: standard input can be read only once.
    if (!readDocument(input, m_document, error)) {
        return false;
    }
    // Standard output will carry the translation itself, so result lines must go elsewhere or they
    // would mix with the document.
    if (KOutputFile::isStandardOutput(output)) {
        reporter()->setResultsOnStderr(true);
    }
    return true;
}

int KTranslateJob::execute()
{
    QVariantMap options;
    const QString input = command().inputFile;
    options.insert(QStringLiteral("fileName"),
        KOutputFile::isStandardOutput(input) ? QStringLiteral("stdin")
                                             : QFileInfo(input).fileName());
    options.insert(QStringLiteral("fileSize"), qint64(m_document.size()));
    // Shares its bytes with m_document through Qt's reference counting, so clearing the member
    // below leaves this entry intact. The size must be taken before that.
    options.insert(QStringLiteral("fileData"), m_document);
    options.insert(QStringLiteral("transType"), command().transType);
    options.insert(QStringLiteral("isText"), command().isText);
    // The service keeps its own copy.
    m_document.clear();

    const Outcome outcome = runService(options);
    switch (outcome.ending) {
    case Ending::Finished:
        return complete(outcome.record);
    case Ending::Failed:
        reportFailure(QStringLiteral("the job failed"), outcome.record,
            { { QStringLiteral("event"), QStringLiteral("error") } });
        return ExitJobError;
    case Ending::Cancelled:
    case Ending::Abandoned:
        return reportStopped(outcome.ending);
    // Leaves the switch for the return below without reporting anything here.
    case Ending::NotStarted:
        break;
    }
    return ExitNotStarted;
}

int KTranslateJob::complete(const ST_ReplayData& record)
{
    const QVariantMap result = record.data.toMap();
    const int transType = result.value(QStringLiteral("transType")).toInt();
    const QString transPath = command().outputFile;
    const bool toStdout = KOutputFile::isStandardOutput(transPath);
    const QString ocrPath = KHostCommand::ocrOutputBeside(transPath);
    const bool hasOcr = result.contains(QStringLiteral("ocr"));
    // Only where it was looked at before the job: not beside standard output, not for text.
    const bool ocrWanted = hasOcr && !toStdout && !command().isText;

    QString error;
    QJsonObject outputs;
    // The translation goes first, and the recognised text is tried only once it is written, so a
    // failed translation does not leave a lone text file behind.
    Delivery delivery = deliver(transPath, result.value(QStringLiteral("trans")).toByteArray(),
        QStringLiteral("translation"), error);
    if (delivery == Delivery::Stopped) {
        return reportDeliveryStopped(transPath, QStringLiteral("translation"));
    }
    bool written = delivery == Delivery::Written;
    if (written) {
        outputs.insert(QStringLiteral("trans"), transPath);
        if (ocrWanted) {
            delivery = deliver(ocrPath, result.value(QStringLiteral("ocr")).toByteArray(),
                QStringLiteral("recognised text"), error);
            if (delivery == Delivery::Stopped) {
                return reportDeliveryStopped(ocrPath, QStringLiteral("recognised text"));
            }
            // Now stands for both files. If the translation was written but the text failed, the
            // event is "outputError", its outputs still list "trans", and the exit code is
            // ExitOutputError.
            written = delivery == Delivery::Written;
            if (written) {
                outputs.insert(QStringLiteral("ocr"), ocrPath);
            }
        }
    }

    // Starts from the record's fields; the inserts that follow replace an entry of the same name.
    QJsonObject event = KReplayFormatter::recordToJson(record);
    event.insert(QStringLiteral("event"),
        written ? QStringLiteral("finished") : QStringLiteral("outputError"));
    event.insert(QStringLiteral("transType"), transType);
    event.insert(QStringLiteral("outputs"), outputs);
    if (!written) {
        event.insert(QStringLiteral("outputError"), error);
    }
    reporter()->event(event);

    if (!written) {
        reporter()->note(QStringLiteral("tavi: the translation succeeded but %1").arg(error));
        return ExitOutputError;
    }
    reporter()->result(QStringLiteral("translation (%1) written to %2")
                           .arg(transTypeName(transType), KOutputFile::displayName(transPath)));
    // The order decides which reason is given: a text job sent to standard output gets the first
    // message. The last branch is true only when the file was written, since a failed delivery has
    // already returned above.
    if (hasOcr && toStdout) {
        reporter()->result(QStringLiteral("recognised text not written: the translation went to "
                                          "standard output; use -o FILE to keep both"));
    } else if (hasOcr && command().isText) {
        reporter()->result(QStringLiteral("recognised text not written: the document was sent "
                                          "as text (--text), so %1 is left alone")
                               .arg(ocrPath));
    } else if (hasOcr) {
        reporter()->result(QStringLiteral("recognised text written to %1").arg(ocrPath));
    }
    return ExitSuccess;
}

int KTranslateJob::nextStep(bool upload, int from) const
{
    // The documented steps: 10 after the upload link, 30 after the upload; 80 when the cloud is
    // done, 90 after the first of two result files (the recognised text of a scanned
    // document), 100 after the last.
    if (upload) {
        // Never steps back: from 10 the next step is 30, but from 50 it stays 50.
        return qMax(from, 30);
    }
    // The condition groups as (isText || from >= 90). From 80 a text job goes straight to 100,
    // while a scanned document goes to 90 and from there to 100.
    return command().isText || from >= 90 ? 100 : qMax(from, 90);
}

// Makes baseUrl the only base URL this job needs; an unset pictureBaseUrl is not reported for it.
int KTranslateJob::settingsScope() const
{
    return KSettingsCheck::Translation;
}
