#pragma once

// Everything tavi tells its user while a job runs: a progress bar on a terminal, plain
// progress lines otherwise, or one JSON object per line for scripts (--json). Progress shown
// never goes back: the service may report a lower value than before, the bar keeps the
// highest. Between the service's own steps the bar advances with the bytes of the upload or
// download under way, up to just below the service's next step.

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <functional>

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
    // No bar, no progress or byte lines, no success lines and no informational notes; errors
    // and warnings (note) still go out, and JSON events are unchanged.
    void setQuiet(bool quiet) { m_quiet = quiet; }
    // Where the service's progress goes next after a transfer that starts at from: the
    // service's next step (30 after the upload, say). The bar moves from from towards it.
    void setNextStep(std::function<int(const QString& direction, int from)> nextStep)
    {
        m_nextStep = std::move(nextStep);
    }
    // Called once, when a write to stdout finds it closed (EPIPE). From then on nothing more
    // is printed at all.
    void setOnOutputClosed(std::function<void()> onClosed)
    {
        m_onOutputClosed = std::move(onClosed);
    }
    bool outputClosed() const { return m_outputClosed; }
    // Another writer found stdout closed: print nothing more.
    void markOutputClosed()
    {
        m_outputClosed = true;
        m_barOpen = false;
    }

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
    // The same for what is only information (a hint, a wait explained); not with quiet.
    void info(const QString& text);
    // Results for a person: stdout, except in Json mode or when the result itself goes to
    // stdout, where they go to stderr.
    void result(const QString& text);
    void setResultsOnStderr(bool onStderr) { m_resultsOnStderr = onStderr; }
    // Ends the bar's line, so whatever follows starts on a fresh one.
    void closeBar();

    // "12.3 MiB"
    static QString formatBytes(qint64 bytes);
    // "8 s", "2 min 5 s", "1 h 3 min"
    static QString formatDuration(qint64 seconds);
    // The bar's line for a terminal of the given width, never longer than width - 1.
    static QString barLine(int width, int percent, const QString& label, const QString& transfer);

private:
    void drawBar();
    QString transferText() const;
    // The percentage the bar shows: the service's, or further along a transfer.
    int shownPercent() const;
    // Seconds left of the transfer under way; -1 while unknown.
    qint64 secondsLeft() const;
    void byteEvent(bool last);
    // Writes to stdout; false (and the closed state) when stdout is a pipe nobody reads.
    bool writeOut(const QByteArray& text);

    Mode m_mode;
    QString m_label;
    FILE* m_out;
    FILE* m_err;
    int m_percent = -1;
    int m_item = 0;
    int m_items = 0;
    bool m_barOpen = false;
    bool m_resultsOnStderr = false;
    bool m_quiet = false;
    bool m_outputClosed = false;
    std::function<int(const QString&, int)> m_nextStep;
    std::function<void()> m_onOutputClosed;
    int m_shown = -1; // the highest percentage shown so far

    QString m_direction; // empty: no transfer under way
    qint64 m_transferNow = 0;
    qint64 m_transferTotal = 0;
    double m_rate = 0;
    int m_transferFrom = 0; // the service's percentage when the transfer began
    int m_transferTo = 0; // its next step
    QElapsedTimer m_sinceLine; // Lines mode: at most one byte line a second
    QElapsedTimer m_sinceEvent; // Json mode: at most ten byte events a second
};
