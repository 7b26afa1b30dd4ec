/*
 * Recognises the text of pictures on a single worker thread, fed by a bounded queue. submit hands
 * out a shared task, the worker fills it in, and wait blocks on the task's own condition until it
 * is done. The queue and the stop flag share one mutex, while each task has its own, so waiting
 * for a result does not hold up the queue. The engine belongs to the worker alone and needs no
 * lock.
 */
#include "recogniser.h"

#include <QFile>
#include <QStringList>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

namespace {

// Larger pictures would hold the single worker for minutes.
const qint64 maxPictureBytes = 64 << 20;
const qint64 maxPixels = 50'000'000;

// Every way out of a task must pass through here, or its waiter sits until the timeout. The
// results and done change under one lock, so whoever sees done sees the results too.
void finish(Recogniser::Task& task, bool ok, const QString& text, const QString& error)
{
    std::lock_guard<std::mutex> lock(task.mutex);
    task.ok = ok;
    task.text = text;
    task.error = error;
    task.done = true;
    task.finished.notify_all();
}

} // namespace

Recogniser::Recogniser(int maxQueued) : m_maxQueued(maxQueued)
{
    // Started in the body, when all members exist, since run uses them at once.
    m_worker = std::thread([this] { run(); });
}

Recogniser::~Recogniser()
{
    // The join needs the stop flag first, and still waits for a recognition under way to end.
    stop();
    m_worker.join();
}

void Recogniser::stop()
{
    std::deque<std::shared_ptr<Task>> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // Emptying the queue in the same locked step as setting the flag leaves no task behind:
        // submit refuses from then on, and those taken out are failed below.
        pending.swap(m_queue);
    }
    for (const auto& task : pending)
        finish(*task, false, QString(), QStringLiteral("service stopping"));
    m_wake.notify_all();
}

std::shared_ptr<Recogniser::Task> Recogniser::submit(const QString& picturePath, bool mergeLines)
{
    auto task = std::make_shared<Task>();
    task->picturePath = picturePath;
    task->mergeLines = mergeLines;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int(m_queue.size()) >= m_maxQueued || m_stopping)
            return nullptr;
        m_queue.push_back(task);
    }
    m_wake.notify_one();
    return task;
}

bool Recogniser::wait(Task& task, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(task.mutex);
    // The condition is checked before sleeping, so a task that finished earlier returns at once.
    return task.finished.wait_for(lock, timeout, [&] { return task.done; });
}

QString Recogniser::normalise(const QString& raw, bool mergeLines)
{
    // For "\n Hello \n\n world\n" the unmerged result is " Hello\n\n world": trailing spaces and
    // outer blank lines go, indents and inner blank lines stay. Merged it is "Hello world".
    QStringList lines = raw.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        int end = line.size();
        while (end > 0 && line.at(end - 1).isSpace())
            --end;
        line.truncate(end);
    }
    while (!lines.isEmpty() && lines.first().isEmpty())
        lines.removeFirst();
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (!mergeLines)
        return lines.join(QLatin1Char('\n'));
    QStringList words;
    for (const QString& line : qAsConst(lines)) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            words.append(trimmed);
    }
    return words.join(QLatin1Char(' '));
}

void Recogniser::run()
{
    // Unreadable uploads are reported through the job; the library need not print about them.
    setMsgSeverity(L_SEVERITY_NONE);
    std::unique_ptr<tesseract::TessBaseAPI> api;
    // A failed load is not tried again; later tasks fail at once.
    bool initFailed = false;
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                break;
            task = m_queue.front();
            m_queue.pop_front();
        }
        // Loaded on first use: start-up stays fast when no picture is ever recognised.
        if (!api && !initFailed) {
            api = std::make_unique<tesseract::TessBaseAPI>();
            if (api->Init(nullptr, "eng") != 0) {
                api.reset();
                initFailed = true;
            }
        }
        if (!api) {
            finish(*task, false, QString(), QStringLiteral("recognition engine unavailable"));
            continue;
        }
        QFile file(task->picturePath);
        // The size is checked before readAll, so a huge file never reaches memory.
        if (!file.open(QIODevice::ReadOnly) || file.size() > maxPictureBytes) {
            finish(*task, false, QString(), QStringLiteral("picture unreadable or too large"));
            continue;
        }
        const QByteArray bytes = file.readAll();
        PIX* pix
            = pixReadMem(reinterpret_cast<const l_uint8*>(bytes.constData()), size_t(bytes.size()));
        if (!pix) {
            finish(*task, false, QString(), QStringLiteral("not a picture"));
            continue;
        }
        // Widened to 64 bits before multiplying, as the product of two large sides can overflow an
        // int. A picture of 10000 by 5000 is exactly at the limit and passes.
        if (qint64(pixGetWidth(pix)) * pixGetHeight(pix) > maxPixels) {
            pixDestroy(&pix);
            finish(*task, false, QString(), QStringLiteral("picture too large"));
            continue;
        }
        api->SetImage(pix);
        char* text = api->GetUTF8Text();
        const QString raw = text ? QString::fromUtf8(text) : QString();
        // GetUTF8Text leaves the array to its caller; deleting null is harmless.
        delete[] text;
        // Drops this picture's data but keeps the loaded language for the next task.
        api->Clear();
        pixDestroy(&pix);
        finish(*task, true, normalise(raw, task->mergeLines), QString());
    }
    if (api)
        api->End();
}
