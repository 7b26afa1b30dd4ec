#pragma once

// Picture-to-text recognition for the picture service: one worker thread that runs Tesseract
// ("eng") over the queued pictures, so that no HTTP thread waits for a recognition it did not ask
// for, and the number of recognitions under way stays bounded.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class Recogniser
{
public:
    struct Task
    {
        QString picturePath;
        bool mergeLines = false;

        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool ok = false;
        QString text; // normalised
        QString error;
    };

    explicit Recogniser(int maxQueued);
    ~Recogniser(); // stops the worker after the recognition under way

    // Ends the waiting tasks as failed and refuses new ones; the one under way still finishes.
    void stop();

    // Null when the queue is full.
    std::shared_ptr<Task> submit(const QString& picturePath, bool mergeLines);
    // True when the task ended within the timeout.
    static bool wait(Task& task, std::chrono::milliseconds timeout);

    // Trailing blanks of every line and surrounding blank lines removed; with mergeLines the
    // non-empty lines joined by single blanks.
    static QString normalise(const QString& raw, bool mergeLines);

private:
    void run();

    const int m_maxQueued;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Task>> m_queue;
    bool m_stopping = false;
    std::thread m_worker;
};
