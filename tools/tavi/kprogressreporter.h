#pragma once

// Everything tavi tells its user while a job runs: a progress bar on a terminal, plain
// progress lines otherwise, or one JSON object per line for scripts (--json).

#include <QJsonObject>
#include <QString>

#include <cstdio>

class KProgressReporter
{
public:
    enum Mode {
        Bar, // stderr is a terminal: one line redrawn in place
        Lines, // "progress N%" per callback on stderr
        Json, // {"event": ...} per callback on stdout; human text only on stderr
    };

    // Bar when stderr is a terminal, Lines otherwise, Json when asked for.
    static Mode chooseMode(bool json);

    KProgressReporter(Mode mode, const QString& label, FILE* out = stdout, FILE* err = stderr);
    ~KProgressReporter();

    Mode mode() const { return m_mode; }

    void progress(int percent);
    // A JSON event line; ignored unless in Json mode.
    void event(const QJsonObject& object);
    // Diagnostics and errors, on stderr, below the bar.
    void note(const QString& text);
    // Results for a person: stdout, except in Json mode, where they go to stderr so stdout
    // stays one object per line.
    void result(const QString& text);
    // Ends the bar's line, so whatever follows starts on a fresh one.
    void closeBar();

private:
    void drawBar();

    Mode m_mode;
    QString m_label;
    FILE* m_out;
    FILE* m_err;
    int m_percent = -1;
    bool m_barOpen = false;
};
