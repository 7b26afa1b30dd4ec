#pragma once

// What one request needs from the two settings files. Each file is looked at once per request,
// with one stat; what was read from it is kept, process-wide, for as long as that look shows
// the same file, so nothing is parsed again while the files stay the same and a change in a
// file still takes effect at the next request.

#include <nivrasettings.h>

#include <QString>

#include <memory>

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

    // The first call of each looks at its file; later calls on the same object give the same
    // values, so one request never mixes two versions of a file.
    const Plugins& plugins();
    const Common& common();

private:
    std::shared_ptr<const Plugins> m_plugins;
    std::shared_ptr<const Common> m_common;
};
