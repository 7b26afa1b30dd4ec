/*
 * Recognises the text of one or more pictures and puts each text where the command says. prepare()
 * checks every picture and output and creates a scratch folder; the service writes its texts
 * there, and deliverText() brings each to its real output. execute() runs one job a picture or one
 * batch job for all. Both ways report picture by picture into m_outputs and, unless the run is
 * stopped or not started, end in finish(), which turns the failure counts into the exit status.
 */
#include "kocrjob.h"

#include "koutputfile.h"
#include "kprogressreporter.h"
#include "kreplayformatter.h"
#include "ksettingscheck.h"

#include "common/filelist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

KOcrJob::KOcrJob(const KHostCommand& command, KProgressReporter* reporter, QObject* parent)
    : KHostJob(command, reporter, parent)
{ }

QString KOcrJob::serviceName() const
{
    return QStringLiteral("ZeduService");
}

bool KOcrJob::prepare(QString& error)
{
    const auto& pictures = command().pictures;
    // The whole list is needed before the first check, because each output is checked against all
    // the pictures, not only its own.
    QStringList inputs;
    for (const auto& pair : pictures) {
        inputs << pair.first;
    }
    for (const auto& pair : pictures) {
        QFile picture(pair.first);
        if (QFileInfo(pair.first).isDir()) {
            error = QStringLiteral("cannot read picture %1: %2")
                        .arg(pair.first, QString::fromLocal8Bit(std::strerror(EISDIR)));
            return false;
        }
        if (!picture.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read picture %1: %2")
                        .arg(pair.first, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (picture.size() == 0) {
            error = QStringLiteral("picture %1 is empty").arg(pair.first);
            return false;
        }
        error = KOutputFile::check(pair.second, inputs, command().force);
        if (!error.isEmpty()) {
            return false;
        }
        if (KOutputFile::isStandardOutput(pair.second)) {
            reporter()->setResultsOnStderr(true);
        }
    }
    // Created last, so a failed check leaves no folder behind. QTemporaryDir replaces the XXXXXX
    // and removes the folder with its content when it is destroyed.
    m_scratch.reset(
        new QTemporaryDir(QDir(QDir::tempPath()).filePath(QStringLiteral("tavi-XXXXXX"))));
    if (!m_scratch->isValid()) {
        error = QStringLiteral("cannot create a temporary folder in %1: %2")
                    .arg(QDir::tempPath(), m_scratch->errorString());
        return false;
    }
    return true;
}

// Numbered by position, from 1, so pictures of the same name in different folders do not share a
// file: index 0 is 1.txt.
QString KOcrJob::scratchPath(int index) const
{
    return m_scratch->filePath(QStringLiteral("%1.txt").arg(index + 1));
}

// Covers the pictures from first to first + count - 1: (2, 1) is the third picture alone with
// 3.txt, and a batch passes (0, size).
QVariantMap KOcrJob::optionsFor(int first, int count) const
{
    FileList files;
    for (int i = first; i < first + count; ++i) {
        files.append({ command().pictures.at(i).first, scratchPath(i) });
    }
    registerFileListMetaTypes();
    QVariantMap options;
    options.insert(QStringLiteral("files"), QVariant::fromValue(files));
    if (!command().egType.isEmpty()) {
        options.insert(QStringLiteral("egType"), command().egType);
    }
    options.insert(QStringLiteral("isMergeContent"), command().merge);
    return options;
}

// Needs the service's job to be over. A missing scratch file means no text came back; an empty one
// is delivered as an empty text.
KHostJob::Delivery KOcrJob::deliverText(int index, QString& reason)
{
    QFile text(scratchPath(index));
    if (!text.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("no recognised text came back");
        return Delivery::Failed;
    }
    const QByteArray bytes = text.readAll();
    text.close();
    // The bytes are in memory by now, so the scratch copy goes before a delivery that may wait
    // long for a reader.
    text.remove();
    return deliver(command().pictures.at(index).second, bytes,
        QStringLiteral("text of %1").arg(command().pictures.at(index).first), reason);
}

// index counts from 0 here and from 1 in the event; reason is used only when written is false.
void KOcrJob::reportPicture(int index, bool written, const QString& reason)
{
    const auto& pair = command().pictures.at(index);
    QJsonObject entry { { QStringLiteral("picture"), pair.first },
        { QStringLiteral("output"), pair.second }, { QStringLiteral("written"), written } };
    if (!written) {
        entry.insert(QStringLiteral("error"), reason);
    }
    // Stored before the event's own fields are added, so the final summary lists just picture,
    // output, written and error.
    m_outputs.append(entry);
    QJsonObject event = entry;
    event.insert(QStringLiteral("event"), QStringLiteral("picture"));
    event.insert(QStringLiteral("index"), index + 1);
    event.insert(QStringLiteral("count"), command().pictures.size());
    reporter()->event(event);
    if (written) {
        reporter()->result(
            QStringLiteral("%1 -> %2").arg(pair.first, KOutputFile::displayName(pair.second)));
    } else {
        reporter()->note(QStringLiteral("tavi: %1: %2").arg(pair.first, reason));
    }
}

int KOcrJob::execute()
{
    return command().batch ? executeBatch() : executeEach();
}

// A failed picture does not keep the next ones from running; a stop or a service that did not
// start returns at once, without the summary of finish().
int KOcrJob::executeEach()
{
    const auto& pictures = command().pictures;
    int failedJobs = 0;
    int failedWrites = 0;
    for (int i = 0; i < pictures.size(); ++i) {
        reporter()->beginItem(i + 1, pictures.size(), pictures.at(i).first);
        const Outcome outcome = runService(optionsFor(i, 1));
        QString reason;
        switch (outcome.ending) {
        case Ending::Finished:
            switch (deliverText(i, reason)) {
            case Delivery::Written:
                reportPicture(i, true, QString());
                break;
            case Delivery::Failed:
                reportPicture(i, false, reason);
                ++failedWrites;
                break;
            case Delivery::Stopped:
                return reportDeliveryStopped(
                    pictures.at(i).second, QStringLiteral("text of %1").arg(pictures.at(i).first));
            }
            break;
        case Ending::Failed: {
            const QStringList lines = KReplayFormatter::explainFailure(outcome.record);
            reportFailure(QStringLiteral("picture %1 failed").arg(pictures.at(i).first),
                outcome.record, { { QStringLiteral("event"), QStringLiteral("error") } });
            if (outcome.record.resultCode == ResultOutputNotWritable) {
                // The service wrote into tavi's own folder, not the output.
                reporter()->note(QStringLiteral("  the file it could not write: %1 (tavi's "
                                                "temporary copy of %2)")
                                     .arg(scratchPath(i), pictures.at(i).second));
            }
            reportPicture(i, false, lines.value(0));
            ++failedJobs;
            break;
        }
        case Ending::Cancelled:
        case Ending::Abandoned:
            return reportStopped(outcome.ending);
        case Ending::NotStarted:
            return ExitNotStarted;
        }
    }
    return finish(failedJobs, failedWrites);
}

// Unlike a stop, a failed ending does not return: earlier pictures of the batch may have their
// texts, so the loop below looks at each.
int KOcrJob::executeBatch()
{
    const auto& pictures = command().pictures;
    const Outcome outcome = runService(optionsFor(0, pictures.size()));
    switch (outcome.ending) {
    case Ending::Cancelled:
    case Ending::Abandoned:
        return reportStopped(outcome.ending);
    case Ending::NotStarted:
        return ExitNotStarted;
    case Ending::Failed:
        reportFailure(QStringLiteral("the batch's last picture failed"), outcome.record,
            { { QStringLiteral("event"), QStringLiteral("error") } });
        break;
    case Ending::Finished:
        break;
    }
    // The batch reports only its last picture; an earlier one shows by its text alone, which
    // the service writes only after the picture was recognised.
    int failedJobs = 0;
    int failedWrites = 0;
    const int last = pictures.size() - 1;
    // The last picture fails with the batch even if its text exists. With three pictures, a Failed
    // ending and only 1.txt present, the first is delivered and the other two count as failed
    // jobs.
    for (int i = 0; i < pictures.size(); ++i) {
        const bool recognised
            = QFileInfo::exists(scratchPath(i)) && !(i == last && outcome.ending == Ending::Failed);
        QString reason;
        if (!recognised) {
            reason = i == last ? KReplayFormatter::explainFailure(outcome.record).value(0)
                               : QStringLiteral("no recognised text came back (the service "
                                                "reports only the last picture of a batch)");
            reportPicture(i, false, reason);
            ++failedJobs;
            continue;
        }
        switch (deliverText(i, reason)) {
        case Delivery::Written:
            reportPicture(i, true, QString());
            break;
        case Delivery::Failed:
            reportPicture(i, false, reason);
            ++failedWrites;
            break;
        case Delivery::Stopped:
            return reportDeliveryStopped(
                pictures.at(i).second, QStringLiteral("text of %1").arg(pictures.at(i).first));
        }
    }
    return finish(failedJobs, failedWrites);
}

// With 5 pictures, 1 failed job and 1 failed write, the event says 3 written and 2 failed, and the
// status is ExitJobError, since a failed job outranks a failed write.
int KOcrJob::finish(int failedJobs, int failedWrites)
{
    const int count = command().pictures.size();
    reporter()->event({ { QStringLiteral("event"), QStringLiteral("finished") },
        { QStringLiteral("outputs"), m_outputs },
        { QStringLiteral("written"), count - failedJobs - failedWrites },
        { QStringLiteral("failed"), failedJobs + failedWrites } });
    // A single picture's failure has been told already by reportPicture().
    if (failedJobs + failedWrites > 0 && count > 1) {
        reporter()->note(QStringLiteral("tavi: %1 of %2 pictures failed")
                             .arg(failedJobs + failedWrites)
                             .arg(count));
    }
    if (failedJobs > 0) {
        return ExitJobError;
    }
    return failedWrites > 0 ? ExitOutputError : ExitSuccess;
}

int KOcrJob::settingsScope() const
{
    return KSettingsCheck::Recognition;
}

int KOcrJob::nextStep(bool upload, int from) const
{
    if (!upload) {
        return from;
    }
    // A picture's upload runs from 10 to 30 of its own progress; a batch of n scales picture
    // d's progress p to (100 d + p) / n.
    const int count = command().batch ? command().pictures.size() : 1;
    // For a batch of 4 at 52, done is 208 / 100 = 2 pictures and the target (200 + 30) / 4 = 57. A
    // single picture at 10 gets 30.
    const int done = from * count / 100;
    // Rounding down can put the target behind from: 40 pictures at 2 give 0, so qMax holds the
    // bar.
    return qMax(from, (100 * done + 30) / count);
}
