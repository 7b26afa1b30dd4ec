#pragma once

// Everything tavi tells its user while a job runs: a progress bar on a terminal, plain
// progress lines otherwise, or one JSON object per line for scripts (--json). Progress shown
// never goes back: the service may report a lower value than before, the bar keeps the
// highest.

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <cstdio>

class KProgressReporter
{
public:
    enum Mode {
        Bar, // stderr is a terminal that takes escapes: one line redrawn in place
        Lines, // "progress N%" lines on stderr, no escape sequences
        Json, // {"event": ...} per callback on stdout; human text only on stderr
    };

    // Json when asked for; Bar when stderr is a terminal and TERM is not "dumb"; else Lines.
    static Mode chooseMode(bool json);

    KProgressReporter(Mode mode, const QString& label, FILE* out = stdout, FILE* err = stderr);
    ~KProgressReporter();

    Mode mode() const { return m_mode; }

    // A new job of a series begins: "picture k of n: label"; progress starts again from 0.
    void beginItem(int index, int count, const QString& label);
    void progress(int percent);
    // Bytes of the upload or download under way (direction "upload" or "download"), and
    // its end.
    void transfer(const QString& direction, qint64 now, qint64 total, double bytesPerSecond);
    void endTransfer();
    // A JSON event line; ignored unless in Json mode. Within a series it carries "index" and
    // "count".
    void event(const QJsonObject& object);
    // Diagnostics and errors, on stderr, below the bar.
    void note(const QString& text);
    // Results for a person: stdout, except in Json mode or when the result itself goes to
    // stdout, where they go to stderr.
    void result(const QString& text);
    void setResultsOnStderr(bool onStderr) { m_resultsOnStderr = onStderr; }
    // Ends the bar's line, so whatever follows starts on a fresh one.
    void closeBar();

    // "12.3 MiB"
    static QString formatBytes(qint64 bytes);
    // The bar's line for a terminal of the given width, never longer than width - 1.
    static QString barLine(int width, int percent, const QString& label, const QString& transfer);

private:
    void drawBar();
    QString transferText() const;

    Mode m_mode;
    QString m_label;
    FILE* m_out;
    FILE* m_err;
    int m_percent = -1;
    int m_item = 0;
    int m_items = 0;
    bool m_barOpen = false;
    bool m_resultsOnStderr = false;

    QString m_direction; // empty: no transfer under way
    qint64 m_transferNow = 0;
    qint64 m_transferTotal = 0;
    double m_rate = 0;
    QElapsedTimer m_sinceLine; // Lines mode: at most one byte line a second
};
