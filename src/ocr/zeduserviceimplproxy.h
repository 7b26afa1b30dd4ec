#pragma once

// The picture job: recognises the first picture of the "files" option through the picture
// service and writes its text into the pair's output file.

#include "pictureprofile.h"
#include "taviserviceimplproxy.h"

class ZEduServiceImplProxy : public TaviServiceImplProxy
{
    Q_OBJECT
public:
    explicit ZEduServiceImplProxy(QObject* parent = nullptr);

    // Reads and hashes the picture a slice at a time, after asking for a token or straight
    // away when the cached token may be reused. False, with nothing changed, when a job runs,
    // "files" holds no pair or the first request cannot go out.
    bool start(const TaskParams& params) override;

protected:
    KRequestTaviManager* createRequestManager() override;

private:
    PictureProfile profile;
};
