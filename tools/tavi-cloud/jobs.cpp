/*
 * Holds the jobs by id, with a second list of ids in the order they came in, both under one mutex.
 * A job enters through add, query moves its counter up to m_steps, and cancel only sets a flag:
 * nothing leaves the table until a place is needed or dropOldestDone is called. Callers share
 * ownership, so a dropped job lives on while one of them holds it.
 */
#include "jobs.h"

JobTable::JobTable(int maxJobs, int steps, int abandonSeconds)
    : m_maxJobs(maxJobs), m_steps(steps), m_abandonSeconds(abandonSeconds)
{ }

JobTable::Added JobTable::add(
    const std::shared_ptr<Job>& job, const std::function<bool(Job&)>& start)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (int(m_jobs.size()) >= m_maxJobs && !dropOldestDoneLocked())
        return Added::Full;
    // A refusal here leaves the map and the order untouched. The mutex is held and not recursive,
    // so start must not call this table.
    if (!start(*job))
        return Added::NotStarted;
    job->lastSeen = nowSeconds();
    m_jobs.emplace(job->id, job);
    m_order.push_back(job->id);
    return Added::Yes;
}

std::shared_ptr<Job> JobTable::find(const QString& id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_jobs.find(id);
    return it == m_jobs.end() ? nullptr : it->second;
}

std::shared_ptr<Job> JobTable::query(
    const QString& id, Service service, int* queries, bool* cancelled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_jobs.find(id);
    if (it == m_jobs.end() || it->second->service != service)
        return nullptr;
    Job& job = *it->second;
    job.lastSeen = nowSeconds();
    *cancelled = job.cancelled;
    // With m_steps at 3 the queries report 1, 2, 3 and then 3 again.
    if (!job.cancelled && job.queries < m_steps)
        ++job.queries;
    *queries = job.queries;
    return it->second;
}

bool JobTable::cancel(const QString& id, Service service)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_jobs.find(id);
    if (it == m_jobs.end() || it->second->service != service)
        return false;
    it->second->cancelled = true;
    return true;
}

bool JobTable::dropOldestDone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return dropOldestDoneLocked();
}

bool JobTable::dropOldestDoneLocked()
{
    // Running jobs stay, unless nobody has asked about them for abandonSeconds.
    const std::int64_t now = nowSeconds();
    for (auto it = m_order.begin(); it != m_order.end(); ++it) {
        const auto& old = m_jobs.at(*it);
        if (old->cancelled || old->queries >= m_steps || now - old->lastSeen >= m_abandonSeconds) {
            // The map goes first, as the id is read through the iterator that the next line ends.
            m_jobs.erase(*it);
            m_order.erase(it);
            return true;
        }
    }
    return false;
}
