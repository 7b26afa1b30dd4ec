// Calls every helper the public headers declare, in a program that links Qt Core only: each is
// either inline or the plug-in's one export, which a host resolves at run time.

#include <tavi/filelist.h>
#include <tavi/itavireceiver.h>
#include <tavi/mavcreateserviceinstance.h>
#include <tavi/taviversion.h>

#include <QSequentialIterable>

#include <cstdio>

class Receiver : public ITaviReceiver
{
public:
    void onCancelFinished() override { }
    void onProgress(int) override { }
    void onFinished(const ST_ReplayData&) override { }
    void onError(const ST_ReplayData&) override { }
};

int main()
{
    Receiver receiver;
    const int id = replayDataMetaTypeId();
    registerFileListMetaTypes();
    const FileList files { { "a.png", "a.txt" }, { "b.png", "b.txt" } };
    bool ok = false;
    const FileList back = fileListFromVariant(QVariant::fromValue(files), &ok);
    const int walked = QVariant::fromValue(files).value<QSequentialIterable>().size();
    MavCreateServiceInstanceFunction factory = nullptr;
    const bool good = id == QMetaType::type("ST_ReplayData") && ok && back == files && walked == 2
        && !factory && QByteArray(TAVI_VERSION).count('.') == 2;
    std::printf("helpers %s\n", good ? "ok" : "FAILED");
    return good ? 0 : 1;
}
