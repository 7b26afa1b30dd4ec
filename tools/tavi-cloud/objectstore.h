#pragma once

// The objects of the emulated object storage: one file each in the state folder, announced by an
// upload link and stored by the PUT to that link. Bounded in number and in bytes; an object that
// a job still uses is never dropped. Thread-safe.

#include <QString>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

struct StoredObject
{
    QString fileId;
    QString md5; // from the upload link: what the PUT must deliver
    std::int64_t statedSize = 0;
    std::int64_t maxLength = 0;
    std::int64_t expires = 0; // of the upload link, seconds since the epoch
    QString path; // the bytes, once stored; set once, before `stored`
    std::atomic<bool> stored { false };
    std::int64_t size = 0;

    ~StoredObject(); // removes the file: the last holder, the store or a job, drops it
};

class ObjectStore
{
public:
    ObjectStore(const QString& folder, int maxObjects, std::int64_t maxStoredBytes);

    QString folder() const { return m_folder; }
    // A stored object with this md5, for the upload link that needs no upload.
    std::shared_ptr<StoredObject> findStoredByMd5(const QString& md5) const;
    std::shared_ptr<StoredObject> find(const QString& fileId) const;
    // Null when the store is full of objects in use.
    std::shared_ptr<StoredObject> createLink(
        const QString& md5, std::int64_t size, std::int64_t expires);
    // Moves an uploaded file into place as the object's bytes.
    bool store(const std::shared_ptr<StoredObject>& object, const QString& uploadedPath,
        std::int64_t size);

    // From now on no file is removed when its object goes: the run's state is to be kept.
    void keepFiles();

private:
    void evictLocked(
        std::int64_t extraBytes, int extraObjects, const std::shared_ptr<StoredObject>& keep);

    const QString m_folder;
    const int m_maxObjects;
    const std::int64_t m_maxStoredBytes;
    mutable std::mutex m_mutex;
    std::list<std::shared_ptr<StoredObject>> m_order; // oldest first
    std::map<QString, std::shared_ptr<StoredObject>> m_byId;
    std::map<QString, std::shared_ptr<StoredObject>> m_byMd5; // stored objects only
    std::int64_t m_storedBytes = 0;
};
