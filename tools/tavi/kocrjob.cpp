#include "kocrjob.h"

#include "kprogressreporter.h"
#include "kreplayformatter.h"

#include "common/filelist.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

KOcrJob::KOcrJob(const KHostCommand& command, KProgressReporter* reporter, QObject* parent)
    : KHostJob(command, reporter, parent)
{ }

QString KOcrJob::serviceName() const
{
    return QStringLiteral("ZeduService");
}

KOcrJob::OutputState KOcrJob::stateOf(const QString& path)
{
    const QFileInfo info(path);
    OutputState state;
    state.existed = info.exists();
    if (state.existed) {
        state.modified = info.lastModified();
        state.size = info.size();
    }
    return state;
}

bool KOcrJob::wasWritten(int index) const
{
    const OutputState now = stateOf(command().pictures.at(index).second);
    const OutputState& before = m_before.at(index);
    return now.existed
        && (!before.existed || now.modified != before.modified || now.size != before.size);
}

bool KOcrJob::prepare(QVariantMap& options, QString& error)
{
    FileList files;
    m_before.clear();
    for (const auto& pair : command().pictures) {
        const QFileInfo picture(pair.first);
        if (!picture.isFile() || !picture.isReadable()) {
            error = QStringLiteral("cannot read picture %1").arg(pair.first);
            return false;
        }
        if (picture.size() == 0) {
            error = QStringLiteral("picture %1 is empty").arg(pair.first);
            return false;
        }
        if (!QFileInfo(pair.second).absoluteDir().exists()) {
            error = QStringLiteral("the folder of %1 does not exist").arg(pair.second);
            return false;
        }
        files.append(pair);
        m_before.append(stateOf(pair.second));
    }
    registerFileListMetaTypes();
    options.insert(QStringLiteral("files"), QVariant::fromValue(files));
    if (!command().egType.isEmpty()) {
        options.insert(QStringLiteral("egType"), command().egType);
    }
    options.insert(QStringLiteral("isMergeContent"), command().merge);
    return true;
}

int KOcrJob::complete(const ST_ReplayData& record)
{
    QJsonArray outputs;
    QStringList missing;
    const auto& pictures = command().pictures;
    for (int i = 0; i < pictures.size(); ++i) {
        const bool written = wasWritten(i);
        outputs.append(QJsonObject { { QStringLiteral("picture"), pictures.at(i).first },
            { QStringLiteral("output"), pictures.at(i).second },
            { QStringLiteral("written"), written } });
        if (written) {
            reporter()->result(
                QStringLiteral("%1 -> %2").arg(pictures.at(i).first, pictures.at(i).second));
        } else {
            missing << pictures.at(i).first;
        }
    }
    QJsonObject event = KReplayFormatter::recordToJson(record);
    event.insert(QStringLiteral("event"), QStringLiteral("finished"));
    event.insert(QStringLiteral("outputs"), outputs);
    event.insert(QStringLiteral("pairs"), fileListFromVariant(record.data).size());
    reporter()->event(event);
    if (!missing.isEmpty()) {
        reporter()->note(QStringLiteral("tavi: the batch finished, but no text was written for: "
                                        "%1 (the service reports only the last picture's "
                                        "outcome; these failed earlier in the batch)")
                             .arg(missing.join(QStringLiteral(", "))));
        return ExitJobError;
    }
    return ExitSuccess;
}

void KOcrJob::afterFailure(const ST_ReplayData& record)
{
    Q_UNUSED(record);
    const auto& pictures = command().pictures;
    for (int i = 0; i < pictures.size(); ++i) {
        if (wasWritten(i)) {
            reporter()->note(QStringLiteral("  written before the failure: %1 -> %2")
                                 .arg(pictures.at(i).first, pictures.at(i).second));
        }
    }
}

QString KOcrJob::startHint() const
{
    return QStringLiteral("check \"pictureBaseUrl\" and the key pair in group \"taviservice\" "
                          "of plugins.ini (tavi config shows them), and the caller id, caller "
                          "tag and session");
}
