#pragma once

// The "TaviService": translates one document at a time through the cloud translation service.
// The job runs on the cloud-job pipeline with the translation profile; this class is the face
// the host holds.

#include "translationprofile.h"

#include "common/itaviservice.h"
#include "common/st_replaydata.h"
#include "common/taskparams.h"

#include <nivraserial.h>
#include <taviversion.h>

#include <QObject>

class CloudJob;
class KRequestTaviManager;

class TaviServiceImpl : public QObject, public ITaviService
{
    Q_OBJECT
    Q_INTERFACES(ITaviService)
    // The plug-in exports nothing but its factory: a host that wants to know which plug-in it
    // loaded asks a service.
    Q_CLASSINFO("Version", TAVI_VERSION)
public:
    explicit TaviServiceImpl(QObject* parent);
    // Drops a running job; posts nothing and sends no cancel request.
    ~TaviServiceImpl() override;

    void setReceiver(QObject* receiver) override;
    // Needs "fileName", "fileSize" above 0 and non-empty "fileData"; refused, with nothing
    // changed, while a job runs or when the first request cannot go out.
    bool start(const TaskParams& params) override;
    bool isRunning() override;
    void cancel() override;

    // The request manager's step signals reach the pipeline through these; invoked by name
    // they drive the job the same way.
private Q_SLOTS:
    void onGetToken(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviUploadLinkV2(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviUpload(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviDownload(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviCommit(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviQuery(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviCancel(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTimerQuery();

private:
    KRequestTaviManager* requestManager;
    TranslationProfile profile;
    CloudJob* job;
};
