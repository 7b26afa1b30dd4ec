#include "requestsettings.h"

#include <kcommonsettings.h>
#include <kpluginssettings.h>

const RequestSettings::Plugins& RequestSettings::plugins()
{
    if (!m_plugins) {
        KPluginsSettings settings(QSettings::UserScope);
        settings.beginGroup(QStringLiteral("taviservice"));
        Plugins p;
        // The switch and the pair it selects come from the same read, so one request never
        // mixes the id of one pair with the secret of the other.
        p.transTest = settings.value(QStringLiteral("isTransTest"), false).toBool();
        p.baseUrl = settings.value(QStringLiteral("baseUrl")).toString();
        p.pictureBaseUrl = settings.value(QStringLiteral("pictureBaseUrl")).toString();
        p.accessKeyId = settings
                            .value(p.transTest ? QStringLiteral("testAccessKeyId")
                                               : QStringLiteral("accessKeyId"))
                            .toString();
        p.secretKey = settings
                          .value(p.transTest ? QStringLiteral("testSecretKey")
                                             : QStringLiteral("secretKey"))
                          .toString();
        m_plugins = p;
    }
    return *m_plugins;
}

const RequestSettings::Common& RequestSettings::common()
{
    if (!m_common) {
        KCommonSettings settings(QSettings::UserScope);
        Common c;
        c.channel = settings.value(QStringLiteral("DistSrc"), QVariant()).toString();
        c.client = NivraSettings::read(settings);
        m_common = c;
    }
    return *m_common;
}
