#include "zedurequestmanager.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
const QString kPictureCommitPath = QStringLiteral("/api/v1/business/pictures/pic2txt/commit");
} // namespace

ZEduRequestManager::ZEduRequestManager(QObject* parent) : KRequestTaviManager(parent) { }

NivraSerial ZEduRequestManager::commit(const QVariantMap& options)
{
    SettingsScope settings(this);
    // Unlike the translation commit, a picture job without its file is not sent.
    const QString fileId = options.value(QStringLiteral("fileId"), QVariant()).toString();
    if (!hasIdentity(Token::Needed) || fileId.isEmpty()) {
        return NivraSerial();
    }
    QVariantMap headers;
    addCommonHeaders(headers, QStringLiteral("post"), kPictureCommitPath);
    headers.insert(QStringLiteral("token"), token());

    const QJsonObject extInfo {
        { QStringLiteral("eg_type"), options.value(QStringLiteral("egType")).toString() },
        { QStringLiteral("is_merge_content"),
            options.value(QStringLiteral("isMergeContent")).toBool() },
    };
    const QJsonObject body {
        { QStringLiteral("files"),
            QJsonArray { QJsonObject { { QStringLiteral("file_id"), fileId } } } },
        { QStringLiteral("ext_info"), extInfo },
    };
    const NivraSerial serial
        = sendRequestWithBody(QStringLiteral("commit"), kPictureCommitPath, NivraMethodPost,
            headers, {}, NivraDataProvider(QJsonDocument(body).toJson(QJsonDocument::Compact)));
    appendPending(serial, Commit);
    return serial;
}

QString ZEduRequestManager::baseUrl()
{
    SettingsScope settings(this);
    return settings->plugins().pictureBaseUrl;
}

void ZEduRequestManager::onCommitFinished(const NivraReply& reply)
{
    KRequestTaviManager::onCommitFinished(reply);
}
