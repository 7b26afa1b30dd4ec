#pragma once

// What tavi finds wrong in the settings before it starts a job, each problem named by its key
// and file: a missing settings file, an empty or unusable base URL, an empty half of the
// selected key pair, a trust file that cannot serve, keys the plug-in does not know.

#include <QJsonObject>
#include <QList>
#include <QString>

struct KSettingsProblem
{
    QString file; // the settings file (or folder) concerned
    QString key; // "taviservice/baseUrl"; empty for the file itself
    QString text; // what is wrong, in words
    bool blocking = true; // false: a hint that does not stop a job (an unknown key)
};

class KSettingsCheck
{
public:
    enum Scope {
        Translation, // what "tavi translate" needs
        Recognition, // what "tavi ocr" needs
        Everything, // tavi config --check
    };

    static QList<KSettingsProblem> check(Scope scope);
    // "FILE: key: text" for a person.
    static QString describe(const KSettingsProblem& problem);
    // The settings files, the values the plug-in reads (secrets masked) and every problem.
    static QJsonObject toJson();
    // The same for a person, one line a value.
    static QStringList toLines();

    // The rule the HTTP client applies: https anywhere, http to this machine only. Empty
    // when url is usable, else why not.
    static QString urlProblem(const QString& url);
};
