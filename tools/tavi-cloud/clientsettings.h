#pragma once

// The client's settings for one run (--write-settings DIR): DIR/mavlite/plugins.ini and
// common.ini name this emulator's URLs, key pairs and certificate, so that XDG_CONFIG_HOME=DIR
// points the plug-in and tavi at it. DIR/tavi-cloud/ keeps the certificate, which outlives the
// run like the files that name it, the pid file and, when detached, the log.

#include "cloudconfig.h"

#include <QJsonObject>
#include <QString>

class ClientSettings
{
public:
    explicit ClientSettings(const QString& configHome);

    QString configHome() const { return m_home; } // absolute
    QString pidFile() const;
    QString logFile() const;

    // Creates the folders. False when DIR holds a settings file that tavi-cloud did not write:
    // it may be someone's own, and writing would replace it.
    bool prepare(QString* error) const;
    // Key pairs for a run without a configuration file: new random ones, kept nowhere but in
    // the settings written for them.
    static void makeKeyPairs(CloudConfig* config);
    // Writes the certificate's copy, both settings files and the pid file for the emulator
    // that the ready line's members describe.
    bool write(const CloudConfig& config, const QJsonObject& ready, QString* error) const;
    // Removes the pid file if it still names this process.
    void removePidFile() const;

private:
    QString m_home;
};
