#include "filelist.h"

void registerFileListMetaTypes()
{
    // qRegisterMetaType registers the standard converters for sequential containers and
    // pairs along with the types.
    static const bool registered = [] {
        qRegisterMetaType<FilePair>();
        qRegisterMetaType<FileList>();
        return true;
    }();
    Q_UNUSED(registered);
}

FileList fileListFromVariant(const QVariant& value, bool* ok)
{
    registerFileListMetaTypes();
    const bool convertible = value.isValid() && value.canConvert<FileList>();
    if (ok) {
        *ok = convertible;
    }
    return convertible ? value.value<FileList>() : FileList();
}
