#pragma once

// What tells that a file or folder changed between two looks, from one stat: its identity,
// size and times (for a folder of hashed links, an entry added or removed changes its own
// times). Both the trust file's check at every request and the kept CA store compare these.

#include <QByteArray>

struct NivraFileIdentity
{
    QByteArray path;
    bool exists = false;
    bool regular = false;
    bool folder = false;
    qint64 device = 0, inode = 0, size = 0, modified = 0, changed = 0;

    bool operator==(const NivraFileIdentity& o) const
    {
        return path == o.path && exists == o.exists && regular == o.regular && folder == o.folder
            && device == o.device && inode == o.inode && size == o.size && modified == o.modified
            && changed == o.changed;
    }
    bool operator!=(const NivraFileIdentity& o) const { return !(*this == o); }
};

NivraFileIdentity nivraFileIdentity(const QByteArray& path);
