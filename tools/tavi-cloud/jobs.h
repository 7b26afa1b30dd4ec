#pragma once

// The jobs of both services, from commit to the query that finishes them: bounded in number,
// the oldest finished, cancelled or abandoned one making room for a new one. Thread-safe.

#include "cloudreply.h"
#include "objectstore.h"
#include "recogniser.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

struct Job
{
    QString id;
    Service service = Service::Translate;
    std::shared_ptr<StoredObject> object;
    QString etype; // translation
    QString transtype; // translation: "EC", "CE" or ""
    bool mergeLines = false; // picture
    std::shared_ptr<Recogniser::Task> recognition; // picture
    int queries = 0;
    bool cancelled = false;
    std::int64_t lastSeen = 0; // commit or last query, seconds since the epoch
};

class JobTable
{
public:
    // steps: the queries that finish a job; abandonSeconds: how long a job nobody asks about
    // counts as running.
    JobTable(int maxJobs, int steps, int abandonSeconds);

    enum class Added { Yes, Full, NotStarted };
    // Takes the job in, making room if need be; start (under the table's lock, so that only
    // a job that is taken starts) may refuse it.
    Added add(const std::shared_ptr<Job>& job, const std::function<bool(Job&)>& start);
    std::shared_ptr<Job> find(const QString& id) const;
    // Counts a query of the service's job: *queries is its progress in steps.
    std::shared_ptr<Job> query(const QString& id, Service service, int* queries, bool* cancelled);
    bool cancel(const QString& id, Service service);
    // Drops the oldest job that is finished, cancelled or abandoned, and with it the hold on
    // its object; false when every job is still running.
    bool dropOldestDone();

private:
    bool dropOldestDoneLocked();

    const int m_maxJobs;
    const int m_steps;
    const int m_abandonSeconds;
    mutable std::mutex m_mutex;
    std::map<QString, std::shared_ptr<Job>> m_jobs;
    std::deque<QString> m_order;
};
