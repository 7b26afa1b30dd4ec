/*
 * Shows progress as a terminal bar, plain lines or JSON events, and fits notes and results around
 * it. progress() brings the service's own percentage and transfer() the byte counts;
 * shownPercent() merges them into one value, and m_shown keeps the highest reached so that the bar
 * does not fall back within an item. beginItem() resets this state for the next picture. Once the
 * reader of the output has gone, m_outputClosed silences both streams for good.
 */
#include "kprogressreporter.h"

#include "kredactor.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const int kBarWidth = 30;
const int kFallbackColumns = 80;
const qint64 kLineIntervalMs = 1000;
const qint64 kEventIntervalMs = 100;

// Asked anew for each drawing of the bar, so a resized window is followed. COLUMNS and then the
// fixed fallback serve when the stream has no known width.
int terminalColumns(FILE* stream)
{
    struct winsize size = {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : kFallbackColumns;
}

QString elided(const QString& text, int width)
{
    if (text.size() <= width) {
        return text;
    }
    if (width < 4) {
        return QString();
    }
    // The end of a file name tells more than its middle.
    const int tail = (width - 3) / 2 + (width - 3) % 2;
    return text.left(width - 3 - tail) + QStringLiteral("...") + text.right(tail);
}

// Goes down through arrays and objects and redacts each string value; object keys, numbers and
// booleans stay as they are.
QJsonValue redacted(const QJsonValue& value)
{
    if (value.isString()) {
        return KRedactor::redact(value.toString());
    }
    if (value.isArray()) {
        QJsonArray array;
        const QJsonArray items = value.toArray();
        for (const QJsonValue& item : items) {
            array.append(redacted(item));
        }
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            it.value() = redacted(it.value());
        }
        return object;
    }
    return value;
}

} // namespace

KProgressReporter::Mode KProgressReporter::chooseMode(bool json)
{
    if (json) {
        return Json;
    }
    // The bar is drawn on standard error, so redirecting standard output alone does not turn it
    // off.
    if (!::isatty(STDERR_FILENO) || qgetenv("TERM") == "dumb") {
        return Lines;
    }
    return Bar;
}

KProgressReporter::KProgressReporter(Mode mode, const QString& label, FILE* out, FILE* err)
    : m_mode(mode), m_label(label), m_out(out), m_err(err)
{ }

bool KProgressReporter::writeOut(const QByteArray& text)
{
    if (m_outputClosed) {
        return false;
    }
    // Cleared first so that an old EPIPE is not mistaken for the outcome of this write.
    errno = 0;
    const bool written
        = std::fwrite(text.constData(), 1, size_t(text.size()), m_out) == size_t(text.size())
        && std::fflush(m_out) == 0;
    if (written || errno != EPIPE) {
        return written;
    }
    // The reader went away (tavi ... | head): no more output of any kind, as git does.
    m_outputClosed = true;
    m_barOpen = false;
    // The flag is already set here, so output attempted from within the callback is dropped and
    // does not come back to this point.
    if (m_onOutputClosed) {
        m_onOutputClosed();
    }
    return false;
}

// Zero is shown as "1 s". 75 gives "1 min 15 s", and 3725 gives "1 h 2 min" with the seconds
// dropped.
QString KProgressReporter::formatDuration(qint64 seconds)
{
    if (seconds < 60) {
        return QStringLiteral("%1 s").arg(qMax<qint64>(seconds, 1));
    }
    if (seconds < 3600) {
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    }
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

// The bytes fill the range between two service steps. From 10 with the next step at 50, the span
// is 39; 100 of 200 bytes give 10 + 39 * 100 / 200 = 29, and the full body gives 49. -1 means that
// nothing is known yet.
int KProgressReporter::shownPercent() const
{
    int percent = qMax(m_shown, m_percent);
    if (!m_direction.isEmpty() && m_transferTotal > 0 && m_transferTo > m_transferFrom + 1) {
        // Up to just below the next step, which the service's own value then brings.
        const qint64 span = m_transferTo - 1 - m_transferFrom;
        // The count may pass the announced total, which must not push the value beyond the span.
        const qint64 done = qMin(m_transferNow, m_transferTotal);
        percent = qMax(percent, int(m_transferFrom + span * done / m_transferTotal));
    }
    return qBound(-1, percent, 100);
}

// -1 stands for no estimate: the rate or the total is unknown, or nothing is left to send. Adding
// 0.5 rounds to the nearest second.
qint64 KProgressReporter::secondsLeft() const
{
    if (m_rate <= 0 || m_transferTotal <= 0 || m_transferNow >= m_transferTotal) {
        return -1;
    }
    return qint64(double(m_transferTotal - m_transferNow) / m_rate + 0.5);
}

KProgressReporter::~KProgressReporter()
{
    closeBar();
}

QString KProgressReporter::formatBytes(qint64 bytes)
{
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    static const char* const units[] = { "KiB", "MiB", "GiB", "TiB" };
    double value = double(bytes) / 1024;
    int unit = 0;
    // The bound on unit keeps the index inside the table, so larger amounts stay in TiB. 1536
    // bytes become "1.5 KiB".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString KProgressReporter::barLine(
    int width, int percent, const QString& label, const QString& transfer)
{
    // The last column stays free: writing into it makes some terminals wrap at once. The
    // bytes under way come first, then the bar, then as much of the label as fits.
    const int room = width - 1;
    const int percentWidth = 4; // "100%"
    const int labelMinimum = 12;
    QString tail = transfer.isEmpty() ? QString() : QStringLiteral("  ") + transfer;
    if (percentWidth + tail.size() > room) {
        tail.clear();
    }
    // The 3 covers both brackets and the space after them. At width 80 without a transfer, 79 - 4
    // - 12 - 3 = 60 allows the full 30 cells, and the label then gets 79 - 37 - 1 = 41 columns.
    int barWidth = qMin(kBarWidth, room - percentWidth - tail.size() - labelMinimum - 3);
    // A bar under five cells is left out, and its room goes to the label.
    if (barWidth < 5) {
        barWidth = 0;
    }
    const int shown = qBound(0, percent, 100);
    QString line;
    if (barWidth > 0) {
        const int filled = shown * barWidth / 100;
        line = QLatin1Char('[') + QString(filled, QLatin1Char('#'))
            + QString(barWidth - filled, QLatin1Char('.')) + QStringLiteral("] ");
    }
    line += QStringLiteral("%1%").arg(shown, 3);
    const QString name = elided(label, room - line.size() - tail.size() - 1);
    if (!name.isEmpty()) {
        line += QLatin1Char(' ') + name;
    }
    return line + tail;
}

void KProgressReporter::beginItem(int index, int count, const QString& label)
{
    // Ends the previous picture's bar first, so that it stays on a line of its own.
    closeBar();
    m_item = index;
    m_items = count;
    m_percent = -1;
    m_shown = -1;
    // Without a direction the next transfer() starts a new range, even if it goes the same way as
    // the last one.
    m_direction.clear();
    m_label = QStringLiteral("picture %1 of %2: %3").arg(index).arg(count).arg(label);
    if (m_mode == Lines) {
        info(m_label);
    }
}

void KProgressReporter::progress(int percent)
{
    // The percentage never falls within an item: 30 after 40 leaves 40. Lines mode prints only a
    // real rise, while JSON mode sends an event for each call.
    const bool raised = percent > m_percent;
    m_percent = qMax(m_percent, percent);
    // Quiet silences the bar and the lines but not the JSON events.
    if (m_quiet && m_mode != Json) {
        return;
    }
    switch (m_mode) {
    case Bar:
        drawBar();
        break;
    case Lines:
        if (raised && !m_outputClosed) {
            std::fprintf(m_err, "progress %d%%\n", m_percent);
            std::fflush(m_err);
        }
        break;
    case Json:
        event({ { QStringLiteral("event"), QStringLiteral("progress") },
            { QStringLiteral("progress"), m_percent } });
        break;
    }
}

QString KProgressReporter::transferText() const
{
    if (m_direction.isEmpty()) {
        return QString();
    }
    QString text = m_direction + QLatin1Char(' ') + formatBytes(m_transferNow);
    if (m_transferTotal > 0) {
        text += QStringLiteral(" of ") + formatBytes(m_transferTotal);
    }
    text += QStringLiteral(", %1/s").arg(formatBytes(qint64(m_rate)));
    const qint64 left = secondsLeft();
    if (left >= 0) {
        text += QStringLiteral(", %1 left").arg(formatDuration(left));
    }
    return text;
}

void KProgressReporter::byteEvent(bool last)
{
    // The last event skips the interval, so the end of a body is not lost to the throttling.
    if (!last && m_sinceEvent.isValid() && !m_sinceEvent.hasExpired(kEventIntervalMs)) {
        return;
    }
    m_sinceEvent.start();
    QJsonObject object { { QStringLiteral("event"), QStringLiteral("bytes") },
        { QStringLiteral("direction"), m_direction }, { QStringLiteral("bytes"), m_transferNow },
        { QStringLiteral("total"), m_transferTotal }, { QStringLiteral("rate"), m_rate },
        { QStringLiteral("progress"), shownPercent() } };
    const qint64 left = secondsLeft();
    if (left >= 0) {
        object.insert(QStringLiteral("secondsLeft"), left);
    }
    event(object);
}

void KProgressReporter::transfer(
    const QString& direction, qint64 now, qint64 total, double bytesPerSecond)
{
    if (direction != m_direction) {
        m_direction = direction;
        m_transferNow = 0;
        // The start of the range is fixed once per transfer. Without a callback for the next step
        // the range is empty, and the bytes do not move the percentage.
        m_transferFrom = qMax(0, qMax(m_shown, m_percent));
        m_transferTo = m_nextStep ? m_nextStep(direction, m_transferFrom) : m_transferFrom;
        // Starting this timer holds the first text line back for a second, so short transfers
        // print none; invalidating the other lets the first JSON event out at once.
        m_sinceLine.start();
        m_sinceEvent.invalidate();
    }
    // libcurl may rewind a body it resends; what was shown once stays shown.
    const bool moved = now > m_transferNow;
    m_transferNow = qMax(m_transferNow, now);
    m_transferTotal = total;
    m_rate = bytesPerSecond;
    if (m_mode == Json) {
        // The end of a body is always told, the steps to it at most ten times a second.
        if (moved || now == 0) {
            // An unknown total never marks the end, so such events stay throttled.
            byteEvent(total > 0 && m_transferNow >= total);
        }
        return;
    }
    if (m_quiet) {
        return;
    }
    if (m_mode == Bar) {
        drawBar();
    } else if (m_sinceLine.hasExpired(kLineIntervalMs)) {
        info(transferText());
        m_sinceLine.start();
    }
}

void KProgressReporter::endTransfer()
{
    if (m_direction.isEmpty()) {
        return;
    }
    // What the bar reached stays: the next step of the service is no lower.
    m_shown = qMax(m_shown, shownPercent());
    // Cleared only after shownPercent() was read, which leaves the bytes out of account once there
    // is no direction.
    m_direction.clear();
    if (m_barOpen) {
        drawBar();
    }
}

void KProgressReporter::event(const QJsonObject& object)
{
    if (m_mode != Json) {
        return;
    }
    QJsonObject line = redacted(object).toObject();
    // Once items have begun, an event is tagged with the current one unless it brings an index of
    // its own.
    if (m_items > 0 && !line.contains(QStringLiteral("index"))) {
        line.insert(QStringLiteral("index"), m_item);
        line.insert(QStringLiteral("count"), m_items);
    }
    // The compact form has no line breaks, so each event takes exactly one line.
    writeOut(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

void KProgressReporter::info(const QString& text)
{
    if (!m_quiet) {
        note(text);
    }
}

// Prints even when quiet, unlike info(), which goes through here otherwise.
void KProgressReporter::note(const QString& text)
{
    if (m_outputClosed) {
        return;
    }
    const bool redraw = m_barOpen;
    if (m_barOpen) {
        // Clear the bar's line, print, then draw the bar again below.
        std::fprintf(m_err, "\r\033[K");
        m_barOpen = false;
    }
    std::fprintf(m_err, "%s\n", KRedactor::redact(text).toLocal8Bit().constData());
    if (redraw) {
        drawBar();
    }
    std::fflush(m_err);
}

void KProgressReporter::result(const QString& text)
{
    closeBar();
    if (m_quiet || m_outputClosed) {
        return;
    }
    const QByteArray line = KRedactor::redact(text).toLocal8Bit() + '\n';
    // In JSON mode standard output carries the events, so the text goes to the error stream and
    // does not break them up.
    if (m_mode == Json || m_resultsOnStderr) {
        std::fputs(line.constData(), m_err);
        std::fflush(m_err);
    } else {
        writeOut(line);
    }
}

// The line break leaves the last drawn bar standing and lets whatever follows start on a fresh
// line. Calling it with no bar open does nothing.
void KProgressReporter::closeBar()
{
    if (m_barOpen && !m_outputClosed) {
        std::fprintf(m_err, "\n");
        std::fflush(m_err);
        m_barOpen = false;
    }
}

void KProgressReporter::drawBar()
{
    if (m_outputClosed) {
        return;
    }
    m_shown = qMax(m_shown, shownPercent());
    const QString line
        = barLine(terminalColumns(m_err), m_shown, KRedactor::redact(m_label), transferText());
    // The carriage return draws over the old bar, and the escape sequence clears what a longer one
    // left at the end of the line.
    std::fprintf(m_err, "\r%s\033[K", line.toLocal8Bit().constData());
    std::fflush(m_err);
    m_barOpen = true;
}
