#pragma once

// The record of one reply, and of a finished job as the host's receiver gets it.
// resultCode: 0 success; > 0 the service's own "code" (or a failed upload's HTTP status);
// the negative values below are the library's own.

#include <QMetaType>
#include <QString>
#include <QVariant>

enum ReplayResultCode : int {
    ResultSuccess = 0,
    ResultNoResult = -1, // failed at the HTTP level, or no reply yet
    ResultForeignReply = -2, // reply of another request, or the next request was not sent
    ResultBadPayload = -3, // body or payload not the JSON object expected
    ResultOutputNotWritable = -4, // the recognised text could not be written
    ResultOutOfMemory = -5, // an input or a reply did not fit in memory
};

struct ST_ReplayData
{
    qint32 resultCode = ResultNoResult;
    qint32 httpStatus = 200;
    qint32 networkError = 0;
    QString message;
    QVariant data;
    // QJsonObject {"url", "method"} of the request that produced the reply.
    QVariant requestInfo;
};

Q_DECLARE_METATYPE(ST_ReplayData)

// The id of the "ST_ReplayData" meta-type, registered on first call. Inline, so a host can call
// it too (the plug-in exports nothing but its factory); registering by name is idempotent, so
// the plug-in's and the host's copies agree on the id.
inline int replayDataMetaTypeId()
{
    static const int id = qRegisterMetaType<ST_ReplayData>("ST_ReplayData");
    return id;
}
