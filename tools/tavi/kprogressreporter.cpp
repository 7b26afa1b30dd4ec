#include "kprogressreporter.h"

#include <QJsonDocument>

#include <unistd.h>

namespace {

const int kBarWidth = 30;

} // namespace

KProgressReporter::Mode KProgressReporter::chooseMode(bool json)
{
    if (json) {
        return Json;
    }
    return ::isatty(STDERR_FILENO) ? Bar : Lines;
}

KProgressReporter::KProgressReporter(Mode mode, const QString& label, FILE* out, FILE* err)
    : m_mode(mode), m_label(label), m_out(out), m_err(err)
{ }

KProgressReporter::~KProgressReporter()
{
    closeBar();
}

void KProgressReporter::progress(int percent)
{
    switch (m_mode) {
    case Bar:
        m_percent = percent;
        drawBar();
        break;
    case Lines:
        std::fprintf(m_err, "progress %d%%\n", percent);
        std::fflush(m_err);
        break;
    case Json:
        event({ { QStringLiteral("event"), QStringLiteral("progress") },
            { QStringLiteral("progress"), percent } });
        break;
    }
}

void KProgressReporter::event(const QJsonObject& object)
{
    if (m_mode != Json) {
        return;
    }
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fprintf(m_out, "%s\n", line.constData());
    std::fflush(m_out);
}

void KProgressReporter::note(const QString& text)
{
    const bool redraw = m_barOpen;
    if (m_barOpen) {
        // Clear the bar's line, print, then draw the bar again below.
        std::fprintf(m_err, "\r\033[K");
        m_barOpen = false;
    }
    std::fprintf(m_err, "%s\n", text.toLocal8Bit().constData());
    if (redraw) {
        drawBar();
    }
    std::fflush(m_err);
}

void KProgressReporter::result(const QString& text)
{
    closeBar();
    FILE* stream = m_mode == Json ? m_err : m_out;
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stream);
}

void KProgressReporter::closeBar()
{
    if (m_barOpen) {
        std::fprintf(m_err, "\n");
        std::fflush(m_err);
        m_barOpen = false;
    }
}

void KProgressReporter::drawBar()
{
    const int shown = qBound(0, m_percent, 100);
    const int filled = shown * kBarWidth / 100;
    const QByteArray bar = QByteArray(filled, '#') + QByteArray(kBarWidth - filled, '.');
    std::fprintf(m_err, "\r[%s] %3d%% %s\033[K", bar.constData(), m_percent,
        m_label.toLocal8Bit().constData());
    std::fflush(m_err);
    m_barOpen = true;
}
