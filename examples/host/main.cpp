// An example host: loads the plug-in, translates the document named first on the command line,
// then recognises the text of the picture named second, and prints progress and results.
// Usage: host DOCUMENT PICTURE (settings: $XDG_CONFIG_HOME/mavlite/plugins.ini and common.ini).
// The exit status is 0 only when both jobs finished.

#include <tavi/filelist.h>
#include <tavi/mavcreateserviceinstance.h>
#include <tavi/st_replaydata.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLibrary>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

class Host : public QObject
{
    Q_OBJECT
public:
    Host(MavCreateServiceInstanceFunction create, const QString& document, const QString& picture)
        : m_create(create), m_document(document), m_picture(picture)
    { }

    bool translate()
    {
        QFile file(m_document);
        if (!file.open(QIODevice::ReadOnly)) {
            return false;
        }
        const QByteArray bytes = file.readAll();
        const QVariantMap options { { "fileName", QFileInfo(m_document).fileName() },
            { "fileSize", bytes.size() }, { "fileData", bytes },
            { "transType", 1 }, // English to Chinese
            { "isText", QFileInfo(m_document).suffix() == "txt" } };
        return start("TaviService", &m_translation, options);
    }

    bool recognise()
    {
        const FileList files { { m_picture, m_output.filePath("picture.txt") } };
        return start("ZeduService", &m_recognition, { { "files", QVariant::fromValue(files) } });
    }

public slots:
    // The plug-in calls these by name, queued, on this object's thread. Names and argument types
    // must be exactly these: Qt prints "No such method" for a slot that differs, and drops the
    // call.
    void onProgress(int percent) { std::printf("%s: %d%%\n", m_job, percent); }

    void onFinished(const ST_ReplayData& data)
    {
        if (m_current == m_translation.get()) {
            const QByteArray text = data.data.toMap().value("trans").toByteArray();
            std::printf("translation finished, %d bytes:\n%s\n", text.size(), text.constData());
            if (!recognise()) {
                QCoreApplication::exit(1);
            }
        } else {
            QFile text(m_output.filePath("picture.txt"));
            text.open(QIODevice::ReadOnly);
            std::printf("recognition finished:\n%s\n", text.readAll().constData());
            QCoreApplication::exit(0);
        }
    }

    void onError(const ST_ReplayData& data)
    {
        std::printf("%s failed: result %d, HTTP %d, network error %d, %s %s\n", m_job,
            data.resultCode, data.httpStatus, data.networkError, qPrintable(data.message),
            qPrintable(data.requestInfo.toJsonObject().value("url").toString()));
        QCoreApplication::exit(1);
    }

    void onCancelFinished() { QCoreApplication::exit(1); }

private:
    bool start(const char* name, std::unique_ptr<ITaviService>* owner, const QVariantMap& options)
    {
        ITaviService* service = nullptr;
        if (m_create(name, nullptr, &service) != ServiceOk) {
            return false;
        }
        owner->reset(service); // deleting a service mid-job ends it without a callback
        m_current = service;
        m_job = owner == &m_translation ? "translation" : "recognition";
        service->setReceiver(this);
        return service->start({ "example-host", "host", "example-session", options });
    }

    MavCreateServiceInstanceFunction m_create;
    QString m_document;
    QString m_picture;
    QTemporaryDir m_output; // the recognition writes its text into a file
    std::unique_ptr<ITaviService> m_translation;
    std::unique_ptr<ITaviService> m_recognition;
    ITaviService* m_current = nullptr;
    const char* m_job = "";
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: host DOCUMENT PICTURE\n");
        return 2;
    }
    // Stays loaded until the process ends: the services' code lives in it.
    QLibrary plugin(qEnvironmentVariable("TAVI_PLUGIN", TAVI_PLUGIN_PATH));
    const auto create = reinterpret_cast<MavCreateServiceInstanceFunction>(
        plugin.resolve("mavCreateServiceInstance"));
    if (!create) {
        std::fprintf(stderr, "%s\n", qPrintable(plugin.errorString()));
        return 3;
    }
    Host host(create, argv[1], argv[2]);
    if (!host.translate()) {
        std::fprintf(stderr, "the translation did not start\n");
        return 1;
    }
    return app.exec();
}

#include "main.moc"
