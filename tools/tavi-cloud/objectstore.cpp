/*
 * Tracks each object from its upload link to its stored file, in a list by age and in maps by id
 * and by md5, all under one mutex. createLink enters an object without bytes, and store later
 * moves the uploaded file in and makes it findable by md5. Both call evictLocked, which drops the
 * oldest objects that nobody outside the store holds. Files are deleted by the object's
 * destructor, so a file lasts as long as its last holder.
 */
#include "objectstore.h"

#include <QDir>
#include <QFile>

#include <openssl/rand.h>

namespace {

QString randomId()
{
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    // 16 bytes give 32 hex digits, which also serve as the file's name in the folder.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

} // namespace

StoredObject::~StoredObject()
{
    if (!path.isEmpty())
        QFile::remove(path);
}

ObjectStore::ObjectStore(const QString& folder, int maxObjects, std::int64_t maxStoredBytes)
    : m_folder(folder), m_maxObjects(maxObjects), m_maxStoredBytes(maxStoredBytes)
{ }

std::shared_ptr<StoredObject> ObjectStore::findStoredByMd5(const QString& md5) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_byMd5.find(md5);
    return it == m_byMd5.end() ? nullptr : it->second;
}

std::shared_ptr<StoredObject> ObjectStore::find(const QString& fileId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_byId.find(fileId);
    return it == m_byId.end() ? nullptr : it->second;
}

std::shared_ptr<StoredObject> ObjectStore::createLink(
    const QString& md5, std::int64_t size, std::int64_t expires)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Asks for room for one more object: with a limit of 3 and 3 held, 3 + 1 is over, so one is
    // dropped if it is free. If all are in use the count stays at 3 and the link is refused below.
    evictLocked(0, 1, nullptr);
    if (int(m_byId.size()) >= m_maxObjects)
        return nullptr;
    auto object = std::make_shared<StoredObject>();
    object->fileId = randomId();
    object->md5 = md5;
    object->statedSize = size;
    object->maxLength = size;
    object->expires = expires;
    m_order.push_back(object);
    m_byId.emplace(object->fileId, object);
    return object;
}

bool ObjectStore::store(
    const std::shared_ptr<StoredObject>& object, const QString& uploadedPath, std::int64_t size)
{
    const QString target = QDir(m_folder).filePath(object->fileId);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_byId.count(object->fileId)) {
        // Dropped while its upload ran.
        QFile::remove(uploadedPath);
        return false;
    }
    if (object->stored) {
        // The same md5 was checked, so these are the same bytes: what is stored stays, and
        // nobody reading it sees it change.
        QFile::remove(uploadedPath);
        return true;
    }
    // QFile::rename does not overwrite, so a file already under this name would make it fail.
    QFile::remove(target);
    if (!QFile::rename(uploadedPath, target)) {
        QFile::remove(uploadedPath);
        return false;
    }
    object->path = target;
    object->stored = true;
    object->size = size;
    m_storedBytes += size;
    // Another object with the same md5 may be indexed here already. The newer one takes its place,
    // and the older stays reachable by its id.
    m_byMd5[object->md5] = object;
    evictLocked(0, 0, object);
    return true;
}

void ObjectStore::keepFiles()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty path makes the destructor skip the removal. The path is then lost to readers too.
    for (const auto& object : m_order)
        object->path.clear();
}

void ObjectStore::evictLocked(
    std::int64_t extraBytes, int extraObjects, const std::shared_ptr<StoredObject>& keep)
{
    for (auto it = m_order.begin(); it != m_order.end();) {
        const bool over = int(m_byId.size()) + extraObjects > m_maxObjects
            || m_storedBytes + extraBytes > m_maxStoredBytes;
        if (!over)
            break;
        // A reference, not a copy: a copy would raise use_count by one and make every object look
        // in use.
        const std::shared_ptr<StoredObject>& candidate = *it;
        // Held here, in m_byId and maybe in m_byMd5: anything more is a job or an upload.
        const long holders
            = 2 + ((m_byMd5.count(candidate->md5) && m_byMd5[candidate->md5] == candidate) ? 1 : 0);
        if (candidate == keep || candidate.use_count() > holders) {
            ++it;
            continue;
        }
        if (candidate->stored)
            m_storedBytes -= candidate->size;
        if (m_byMd5.count(candidate->md5) && m_byMd5[candidate->md5] == candidate)
            m_byMd5.erase(candidate->md5);
        m_byId.erase(candidate->fileId);
        // The list entry goes last because candidate refers to it. This releases the store's final
        // hold, and the destructor then removes the file.
        it = m_order.erase(it);
    }
}
