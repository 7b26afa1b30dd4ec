/*
 * Sends the commit of a picture job through the inherited request manager, with its own path, body
 * and base URL. commit() checks what the request needs, builds the headers, sends, and then lists
 * the serial as pending. A default-constructed serial is returned when the checks fail, and
 * nothing is sent or listed then.
 */
#include "zedurequestmanager.h"

#include "requestbodies.h"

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
    // The method and path given here must stay the same as those passed to sendRequestWithBody()
    // below.
    addCommonHeaders(headers, QStringLiteral("post"), kPictureCommitPath);
    headers.insert(QStringLiteral("token"), token());

    const NivraSerial serial = sendRequestWithBody(QStringLiteral("commit"), kPictureCommitPath,
        NivraMethodPost, headers, {},
        NivraDataProvider(
            pictureCommitBody(fileId, options.value(QStringLiteral("egType")).toString(),
                options.value(QStringLiteral("isMergeContent")).toBool())));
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
