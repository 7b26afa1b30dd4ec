#pragma once

// What one request needs from the two settings files, read when the request first needs a
// value and dropped once it went out: each file is opened at most once per request, and a
// change in the files takes effect at the next request.

#include <nivrasettings.h>

#include <QString>

#include <optional>

class RequestSettings
{
public:
    // Group "taviservice" of the plug-ins' settings.
    struct Plugins
    {
        bool transTest = false;
        QString baseUrl;
        QString pictureBaseUrl;
        QString accessKeyId; // of the pair "isTransTest" selects
        QString secretKey;
    };
    // The common settings: the distribution channel and the HTTP client's own group.
    struct Common
    {
        QString channel; // "DistSrc", empty when unset
        NivraSettings client;
    };

    const Plugins& plugins();
    const Common& common();

private:
    std::optional<Plugins> m_plugins;
    std::optional<Common> m_common;
};
