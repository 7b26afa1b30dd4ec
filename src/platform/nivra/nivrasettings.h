#pragma once

// The HTTP client's own settings, group "nivra" of the host's common settings: extra trusted
// CAs, the stall timeout and the largest reply accepted. A caller that opens the common
// settings for a request anyway reads these from the same object and hands them over with the
// request (NivraRequest::setSettings); otherwise the manager reads them for each request.

#include "nivraglobal.h"

#include <QString>

class QSettings;

struct NIVRA_EXPORT NivraSettings
{
    QString caCertificates; // "caCertificates": PEM file trusted beside the system's CAs
    qint64 transferTimeoutMs = 60000; // "transferTimeoutMs": above 0
    qint64 maxReplyBytes = qint64(1) << 30; // "maxReplyBytes": 0 or more

    // Group "nivra" of the given common settings; a missing or invalid value keeps its
    // default. The settings' current group is left as it was.
    static NivraSettings read(QSettings& common);
    // The same from a common settings object of its own.
    static NivraSettings read();
};
