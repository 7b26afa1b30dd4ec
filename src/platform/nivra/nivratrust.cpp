#include "nivratrust.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// What tells a file or folder changed: for a folder of hashed links, an entry added or
// removed changes its own times.
struct Identity
{
    QByteArray path;
    bool exists = false;
    qint64 device = 0, inode = 0, size = 0, modified = 0, changed = 0;

    bool operator==(const Identity& o) const
    {
        return path == o.path && exists == o.exists && device == o.device && inode == o.inode
            && size == o.size && modified == o.modified && changed == o.changed;
    }
};

Identity identityOf(const QByteArray& path)
{
    Identity id;
    id.path = path;
#ifdef Q_OS_UNIX
    struct stat info
    {
    };
    if (::stat(path.constData(), &info) == 0) {
        id.exists = true;
        id.device = qint64(info.st_dev);
        id.inode = qint64(info.st_ino);
        id.size = qint64(info.st_size);
        id.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        id.changed = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    }
#else
    const QFileInfo info(QFile::decodeName(path));
    if (info.exists()) {
        id.exists = true;
        id.size = info.size();
        id.modified = info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch();
        id.changed = info.fileTime(QFileDevice::FileMetadataChangeTime).toMSecsSinceEpoch();
    }
#endif
    return id;
}

QByteArray curlDefault(CURLINFO what)
{
    // The built-in defaults; any easy handle reports them.
    CURL* easy = curl_easy_init();
    char* value = nullptr;
    QByteArray result;
    if (easy && curl_easy_getinfo(easy, what, &value) == CURLE_OK && value)
        result = value;
    curl_easy_cleanup(easy);
    return result;
}

} // namespace

struct NivraTrust::Private
{
    // libcurl's own system trust: its CA bundle and CA folder, as built.
    const QByteArray systemBundle = curlDefault(CURLINFO_CAINFO);
    const QByteArray systemFolder = curlDefault(CURLINFO_CAPATH);

    // The last store made, and what it was made from.
    std::vector<Identity> key;
    X509_STORE* store = nullptr;

    ~Private() { X509_STORE_free(store); }

    X509_STORE* storeFor(const QByteArray& extraFile);
};

X509_STORE* NivraTrust::Private::storeFor(const QByteArray& extraFile)
{
    // The same trust libcurl would set up from its options: an extra file beside the system
    // folder, or beside the system bundle where there is no folder; without one, the bundle
    // and the folder.
    const bool folder
        = !systemFolder.isEmpty() && QFileInfo(QFile::decodeName(systemFolder)).isDir();
    std::vector<QByteArray> files;
    if (!extraFile.isEmpty())
        files.push_back(extraFile);
    if ((extraFile.isEmpty() || !folder) && !systemBundle.isEmpty())
        files.push_back(systemBundle);
    std::vector<Identity> wanted;
    for (const QByteArray& file : files)
        wanted.push_back(identityOf(file));
    if (folder)
        wanted.push_back(identityOf(systemFolder + '/'));
    if (store && wanted == key)
        return store;

    X509_STORE* made = X509_STORE_new();
    bool ok = made != nullptr;
    for (const QByteArray& file : files) {
        if (ok && X509_STORE_load_file(made, file.constData()) != 1) {
            // A missing system bundle beside a folder is no error to libcurl either.
            ok = file == systemBundle && folder;
        }
    }
    if (ok && folder)
        ok = X509_STORE_load_path(made, systemFolder.constData()) == 1;
    if (ok) {
        // As libcurl sets up its own store for verifying peers.
        X509_STORE_set_flags(made, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    } else {
        X509_STORE_free(made);
        return nullptr;
    }
    X509_STORE_free(store);
    store = made;
    key = wanted;
    return store;
}

NivraTrust::NivraTrust() : d(new Private) { }

NivraTrust::~NivraTrust() = default;

bool NivraTrust::available()
{
    static const bool same = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        const QByteArray expected = "OpenSSL/" + QByteArray::number(OPENSSL_VERSION_MAJOR) + '.';
        return info && info->ssl_version && QByteArray(info->ssl_version).startsWith(expected)
            && OpenSSL_version_num() >> 28 == OPENSSL_VERSION_MAJOR;
    }();
    return same;
}

bool NivraTrust::apply(CURL* easy, Ticket* ticket)
{
    if (!available() || !ticket || ticket->trust != this)
        return false;
    // libcurl then loads nothing itself: no folder, and a CA file only to name the trust,
    // parsed once into libcurl's own cache (kept by file name only; the store handed over
    // below is what verifies).
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO,
        ticket->extraFile.isEmpty() ? nullptr : ticket->extraFile.constData());
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &NivraTrust::onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, ticket);
    return true;
}

CURLcode NivraTrust::onSslContext(CURL*, void* sslContext, void* userp)
{
    auto* ticket = static_cast<Ticket*>(userp);
    X509_STORE* store = ticket->trust->d->storeFor(ticket->extraFile);
    if (!store)
        return CURLE_SSL_CACERT_BADFILE;
    // The store that verifies the server's chain, taking precedence over the context's own
    // (which libcurl may still fill after this call). The context takes a reference of its
    // own: a later change of the files replaces the kept store without touching connections
    // made under it.
    if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(sslContext), store) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}
