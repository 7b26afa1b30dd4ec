#pragma once

// The records the request manager's operations take and keep: the kinds of request, the
// entries of its pending-request list and the job's file.

#include <nivraserial.h>

#include <QByteArray>
#include <QString>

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
