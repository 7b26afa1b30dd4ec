#pragma once

// The picture job: recognises the first picture of the "files" option through the picture
// service and writes its text, as UTF-8 without byte-order mark, into the pair's output file.

#include "taviserviceimplproxy.h"

class ZEduServiceImplProxy : public TaviServiceImplProxy
{
    Q_OBJECT
public:
    explicit ZEduServiceImplProxy(QObject* parent = nullptr);

    // Reads the picture whole, then asks for a token, or for the upload link when the cached
    // token may be reused. False when a job runs, "files" holds no pair or nothing was sent.
    bool start(const TaskParams& params) override;

    // Declared again so that connections made by slot name reach these versions.
protected Q_SLOTS:
    void onGetToken(const NivraSerial& serial, const ST_ReplayData& replayData) override;
    void onTaviUploadLinkV2(const NivraSerial& serial, const ST_ReplayData& replayData) override;
    void onTaviUpload(const NivraSerial& serial, const ST_ReplayData& replayData) override;
    void onTaviCommit(const NivraSerial& serial, const ST_ReplayData& replayData) override;
    void onTaviQuery(const NivraSerial& serial, const ST_ReplayData& replayData) override;

protected:
    // The picture service's progress is the job's own.
    void notifyQueryProgress(int progress) override;
    void createRequestManager() override;
};
