#pragma once

// What the two services do alike with jobs: commit takes a stored object in as a job, query
// counts the job's steps and finishes it at the last, cancel stops it. Each service says how
// it reads its "ext_info", starts a job and finishes it.

#include "cloudconfig.h"
#include "cloudreply.h"
#include "jobs.h"
#include "objectstore.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace httplib {
struct Request;
} // namespace httplib

class JobApi
{
public:
    JobApi(Service service, const CloudConfig& config, JobTable& jobs, ObjectStore& objects);
    virtual ~JobApi() = default;

    // The request was verified; the replies leave the key pair to the caller.
    Reply commit(const httplib::Request& req);
    Reply query(const httplib::Request& req);
    Reply cancel(const httplib::Request& req);

protected:
    // Reads the service's own members of "ext_info" into the job; false with the refusal.
    virtual bool readExtInfo(const QJsonObject& ext, Job* job, QString* refusal) const = 0;
    // Starts the job's work as the job is taken in; false with the refusal when it cannot.
    virtual bool start(Job& job, QString* refusal);
    // The "files" of the query reply that finishes the job, or the error it ended with.
    virtual void finish(Job& job, QJsonArray* files, int* errCode, QString* message) = 0;

    const Service m_service;
    const CloudConfig& m_config;

private:
    JobTable& m_jobs;
    ObjectStore& m_objects;
};
