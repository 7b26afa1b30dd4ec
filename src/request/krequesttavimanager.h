#pragma once

// Builds the signed requests of every step of a cloud job, sends them through its own
// NivraManager and turns each reply into an ST_ReplayData, emitted with the request's serial
// in the signal of its step. Operations return at once; an invalid serial means nothing went out.

#include "common/st_replaydata.h"
#include "requestsettings.h"

#include <nivradataprovider.h>
#include <nivraglobal.h>
#include <nivrareply.h>
#include <nivraserial.h>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class NivraManager;

enum RequestKind : int {
    GetToken = 0,
    UploadLink = 1, // kept in the numbering; nothing sends it
    UploadLinkV2 = 2,
    Upload = 3,
    Download = 4,
    Commit = 5,
    Query = 6,
    Cancel = 7,
};

struct PendingRequest
{
    NivraSerial serial;
    RequestKind kind;
};

// The job's file: its bytes, its size as the caller states it, and its name.
struct UploadFile
{
    QByteArray data;
    qint64 size = 0;
    QString name;
};

// Whether the test key pair is in use ("isTransTest" of group "taviservice"), read each call.
bool isTransTest();
// The current UTC time in the service's date form, "Tue,05 Mar 2024 08:09:10 GMT".
QString requestDate();
// The same form for a given instant (taken in UTC); locale-independent.
QString formatRequestDate(const QDateTime& when);
// HMAC-SHA1 of message under key, written as 40 lower-case hex digits, then Base64: 56 chars.
QString hmacSha1Base64(QByteArray key, const QByteArray& message);
// The bytes of the file at path; out is left untouched when it cannot be opened.
bool readFileData(const QString& path, QByteArray& out);
enum class FileRead { Read, NotOpened, TooLarge };
// The same, telling apart a file that opened but does not fit in memory (TooLarge: larger
// than a QByteArray holds, or the allocation failed); out is left untouched unless Read.
FileRead readWholeFile(const QString& path, QByteArray& out);
// Replaces the file at path with data; true only when every byte was written and the file
// closed cleanly.
bool writeFileData(const QString& path, const QByteArray& data);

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

public:
    // Declared after the reply slots to keep the virtual order: commit, onCommitFinished,
    // then these three. Keys and base URL come from the settings of the request being built,
    // or from a fresh read when called on their own.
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
    // True when the three identity strings are set (and the token, when it is needed).
    bool hasIdentity(Token token) const;
    // True when the key pair that "isTransTest" selects has both halves.
    bool hasKeyPair();
    void appendPending(const NivraSerial& serial, RequestKind kind);

private:
    bool checkReplyError(const NivraReply& reply, ST_ReplayData& record);
    // On success data is the body's "data" object.
    bool checkResultCode(const QByteArray& body, ST_ReplayData& record, QJsonObject& data);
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
    // The payload of the step signal being emitted: its text and the object it was written from.
    QByteArray m_payloadText;
    QJsonObject m_payloadObject;
};
