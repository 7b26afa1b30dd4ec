#include "ktranslatejob.h"

#include "kprogressreporter.h"
#include "kreplayformatter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// Writes through a temporary file, so a failed write never leaves half a result behind.
bool writeWhole(const QString& path, const QByteArray& bytes, QString& error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error = QStringLiteral("could not write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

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

} // namespace

KTranslateJob::KTranslateJob(
    const KHostCommand& command, KProgressReporter* reporter, QObject* parent)
    : KHostJob(command, reporter, parent)
{ }

QString KTranslateJob::serviceName() const
{
    return QStringLiteral("TaviService");
}

bool KTranslateJob::prepare(QVariantMap& options, QString& error)
{
    const QString path = command().inputFile;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2")
                    .arg(path,
                        QFileInfo::exists(path) ? file.errorString()
                                                : QStringLiteral("no such file"));
        return false;
    }
    const QByteArray data = file.readAll();
    if (data.isEmpty()) {
        error = QStringLiteral("%1 is empty; the service needs a document with content").arg(path);
        return false;
    }
    const QFileInfo output(command().outputFile);
    if (!output.absoluteDir().exists()) {
        error = QStringLiteral("the folder of %1 does not exist").arg(command().outputFile);
        return false;
    }
    options.insert(QStringLiteral("fileName"), QFileInfo(path).fileName());
    options.insert(QStringLiteral("fileSize"), qint64(data.size()));
    options.insert(QStringLiteral("fileData"), data);
    options.insert(QStringLiteral("transType"), command().transType);
    options.insert(QStringLiteral("isText"), command().isText);
    return true;
}

int KTranslateJob::complete(const ST_ReplayData& record)
{
    const QVariantMap result = record.data.toMap();
    const int transType = result.value(QStringLiteral("transType")).toInt();
    const QString transPath = command().outputFile;
    const QString ocrPath = KHostCommand::ocrOutputBeside(transPath);
    const bool hasOcr = result.contains(QStringLiteral("ocr"));

    QString error;
    QJsonObject outputs;
    bool written
        = writeWhole(transPath, result.value(QStringLiteral("trans")).toByteArray(), error);
    if (written) {
        outputs.insert(QStringLiteral("trans"), transPath);
        if (hasOcr) {
            written = writeWhole(ocrPath, result.value(QStringLiteral("ocr")).toByteArray(), error);
            if (written) {
                outputs.insert(QStringLiteral("ocr"), ocrPath);
            }
        }
    }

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
    reporter()->result(
        QStringLiteral("translation (%1) written to %2").arg(transTypeName(transType), transPath));
    if (hasOcr) {
        reporter()->result(QStringLiteral("recognised text written to %1").arg(ocrPath));
    }
    return ExitSuccess;
}

QString KTranslateJob::startHint() const
{
    return QStringLiteral("check \"baseUrl\" and the key pair in group \"taviservice\" of "
                          "plugins.ini (tavi config shows them), and the caller id, caller tag "
                          "and session");
}
