#pragma once

// Builds the signed requests of every step of a cloud job, sends them through its own
// NivraManager and turns each reply into an ST_ReplayData, emitted with the request's serial
// in the signal of its step. Operations return at once; an invalid serial means nothing went out.

#include "common/st_replaydata.h"
#include "requestsettings.h"
#include "requesttypes.h"
#include "sha1.h"

#include <nivradataprovider.h>
#include <nivraglobal.h>
#include <nivrareply.h>
#include <nivraserial.h>

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <optional>
#include <vector>

class NivraManager;

class KRequestTaviManager : public QObject
{
    Q_OBJECT
public:
    explicit KRequestTaviManager(QObject* parent);
    ~KRequestTaviManager() override;

    void setCallerId(const QString& callerId);
    void setCallerTag(const QString& callerTag);
    void setSessionId(const QString& sessionId);
    QString callerId() const;
    QString callerTag() const;
    QString sessionId() const;
    QString token() const;
    // Entries of the pending-request list, oldest first.
    const QList<PendingRequest>& pendingRequests() const;

    NivraSerial getToken();
    NivraSerial uploadLinkV2(const UploadFile& file);
    // The same with the MD5 of file.data computed beforehand (32 lower-case hex digits), as
    // the services do a slice at a time (SlicedMd5).
    NivraSerial uploadLinkV2(const UploadFile& file, const QString& md5);
    NivraSerial upload(
        const QString& url, const QJsonObject& storageHeaders, const QByteArray& data);
    NivraSerial download(const QString& url);
    virtual NivraSerial commit(const QVariantMap& options);
    NivraSerial query(const QString& jobId);
    NivraSerial cancel(const QString& jobId);
    void abortRequest(const NivraSerial& serial);
    // Whether uploadLinkV2 would send a file of this size now: identity, token and key pair
    // present. A job that hashes its file first asks this before it starts.
    bool canSendUploadLink(qint64 size);
    // The JSON object that a step's payload text holds (the data of an upload-link or query
    // record); false when it holds none. While the step signal of that record runs, this is the
    // object the text was written from, and the text is not parsed again.
    bool payloadObject(const QVariant& data, QJsonObject& out) const;

    NivraSerial sendRequest(const QString& name, const QString& path, NivraMethod method,
        const QVariantMap& headers, const QVariantMap& params);
    NivraSerial sendRequestWithBody(const QString& name, const QString& path, NivraMethod method,
        const QVariantMap& headers, const QVariantMap& params, const NivraDataProvider& provider);

    QString makeSignature(
        const QString& method, const QString& path, const QString& date, const QString& secretKey);
    void addCommonHeaders(QVariantMap& headers, const QString& method, const QString& path);
    void addSessionCookie(QVariantMap& headers);

Q_SIGNALS:
    void sigGetToken(const NivraSerial& serial, const ST_ReplayData& replayData);
    void sigUploadLink(const NivraSerial& serial, const ST_ReplayData& replayData);
    void sigUploadLinkV2(const NivraSerial& serial, const ST_ReplayData& replayData);
    void sigUpload(const NivraSerial& serial, const ST_ReplayData& replayData);
    void sigDownload(const NivraSerial& serial, const ST_ReplayData& replayData);
    void sigCommit(const NivraSerial& serial, const ST_ReplayData& replayData);
    void sigQuery(const NivraSerial& serial, const ST_ReplayData& replayData);
    void sigCancel(const NivraSerial& serial, const ST_ReplayData& replayData);

protected Q_SLOTS:
    void onGetTokenFinished(const NivraReply& reply);
    void onUploadLinkFinished(const NivraReply& reply);
    void onUploadLinkV2Finished(const NivraReply& reply);
    void onUploadFinished(const NivraReply& reply);
    void onDownloadFinished(const NivraReply& reply);
    virtual void onCommitFinished(const NivraReply& reply);
    void onQueryFinished(const NivraReply& reply);
    void onCancelFinished(const NivraReply& reply);
    void onRequestFinished(const NivraReply& reply);
    void onDownloadProgress(
        const NivraReply& reply, double speed, qlonglong bytesReceived, qlonglong bytesTotal);
    void onUploadProgress(
        const NivraReply& reply, double speed, qlonglong bytesReceived, qlonglong bytesTotal);

    // These three come after the reply slots only so that the class's own virtual operations
    // stay in their described order: commit, onCommitFinished, then these. Keys and base URL
    // come from the settings of the request being built, or from a fresh read when called on
    // their own.
public:
    virtual QString accessKeyId();
    virtual QString secretKey();
    virtual QString baseUrl();

protected:
    // The settings of one request. The outermost scope (a sending operation) owns them; the
    // helpers it calls open nested scopes that use what it read, so each file is read once.
    class SettingsScope
    {
    public:
        explicit SettingsScope(KRequestTaviManager* manager);
        ~SettingsScope();
        SettingsScope(const SettingsScope&) = delete;
        SettingsScope& operator=(const SettingsScope&) = delete;
        RequestSettings* operator->() const { return m_manager->m_settings; }

    private:
        KRequestTaviManager* m_manager;
        RequestSettings m_own;
        bool m_outer;
    };

    enum class Token { NotNeeded, Needed };
    // True when the three identity strings are set, the session id fits a cookie, and the
    // token is set when it is needed.
    bool hasIdentity(Token token) const;
    // True when the key pair that "isTransTest" selects has both halves.
    bool hasKeyPair();
    void appendPending(const NivraSerial& serial, RequestKind kind);

private:
    bool checkReplyError(const NivraReply& reply, ST_ReplayData& record);
    // The record's requestInfo: {"url": the request's URL as QUrl::toString writes it,
    // "method": its method's name}.
    QVariant requestInfoOf(const NivraRequest& request);
    // A reply of the service's own interface: HTTP, then the body's "code"; true, with data
    // the body's "data" object, when both say success.
    bool parseStepReply(const NivraReply& reply, ST_ReplayData& record, QJsonObject& data);
    // A step whose payload is the "data" object as text (upload links, query).
    void emitPayloadReply(RequestKind kind, const NivraReply& reply);
    // A step whose payload is the "job_id" of the "data" object (commit, cancel).
    void emitJobIdReply(RequestKind kind, const NivraReply& reply);
    // On success data is the body's "data" object.
    bool checkResultCode(const QByteArray& body, ST_ReplayData& record, QJsonObject& data);
    // What each kind of request does with its reply: the handler, and the step signal the
    // handler emits.
    struct Step
    {
        void (KRequestTaviManager::*handle)(const NivraReply& reply);
        void (KRequestTaviManager::*signal)(const NivraSerial& serial, const ST_ReplayData& record);
    };
    static const Step& stepOf(RequestKind kind);
    // Emits the step signal of kind.
    void emitStep(RequestKind kind, const NivraSerial& serial, const ST_ReplayData& record);
    // The same for a record whose data is the text of data, which payloadObject hands to the
    // signal's slots.
    void emitPayloadStep(RequestKind kind, const NivraSerial& serial, const ST_ReplayData& record,
        const QJsonObject& data);

    NivraManager* m_network;
    QString m_callerId;
    QString m_callerTag;
    QString m_sessionId;
    QString m_token;
    QList<PendingRequest> m_pending;
    RequestSettings* m_settings = nullptr; // of the request being built
    // The address of path as read under the base URL; addresses and the descriptions of the
    // URLs sent to are kept for all the services of the process: a host that makes a service
    // for each job sends to the same addresses with each of them.
    QUrl serviceUrlOf(const QString& path);
    // The secret's keyed state, computed at the first signature (keying costs two
    // compressions) and again only when the secret changes.
    QString m_signingSecret;
    std::optional<HmacSha1> m_signingKey;
    // The payload of the step signal being emitted: its text and the object it was written from.
    QByteArray m_payloadText;
    QJsonObject m_payloadObject;
};
