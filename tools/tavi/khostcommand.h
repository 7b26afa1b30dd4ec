#pragma once

// The command line of the tavi host, read into one value: which job to run, on which files,
// with which identity, and how to report. Parsing follows getopt (-ofile, -o file,
// --output=file, -qV, "--" ends the options) and never exits; errors come back as text.

#include <QPair>
#include <QString>
#include <QStringList>

// Exit status of the tool, one value per way a run can end.
enum HostExitCode : int {
    ExitSuccess = 0,
    ExitJobError = 1, // the service ended the job with "onError"
    ExitUsage = 2, // bad arguments or unreadable input; nothing was started
    ExitNotStarted = 3, // plug-in not loaded, service not created, or start refused
    ExitOutputError = 4, // the job succeeded but a result file could not be written
    // 128 + the signal: SIGINT (130), SIGTERM (143) or SIGHUP (129) cancelled the job.
    ExitCancelled = 130,
    // Standard output was closed (a pipe whose reader went away): as if ended by SIGPIPE.
    ExitOutputClosed = 141,
};

struct KHostCommand
{
    enum Kind { None, Help, Version, Translate, Ocr, Config };

    Kind kind = None;
    QString helpTopic; // Help: "translate", "ocr", "config", "version" or empty for the tool
    QString pluginPath; // empty: libtaviplugin.so beside the executable
    QString configHome; // empty: XDG_CONFIG_HOME as inherited
    QString callerId;
    QString callerTag;
    QString sessionId;
    bool sessionIsDefault = false; // the emulator's default, no secret
    bool json = false;
    bool verbose = false;
    bool quiet = false; // no progress and no success lines; errors still shown
    bool force = false; // replace outputs that are read-only or were not asked for
    bool check = false; // config --check
    bool online = false; // config --online: one real token request

    // translate
    QString inputFile; // "-": standard input
    QString outputFile; // "-": standard output; default beside the input
    int transType = 1; // 1 "ec", 2 "ce"
    bool isText = false;

    // ocr
    QList<QPair<QString, QString>> pictures; // (picture, output text)
    bool merge = false;
    bool batch = false; // one batch job instead of one job a picture
    QString egType;

    // Fills command from arguments (argv[0] first). False with error set on a usage error.
    static bool parse(const QStringList& arguments, KHostCommand& command, QString& error);
    // The usage of topic (a command's own, with its options and examples), or the whole tool's.
    static QString helpText(const QString& topic = QString());
    // The commands, and the options a command takes (global ones included), as typed.
    static QStringList commandNames();
    static QStringList optionNames(const QString& command = QString());

    // "report.docx" -> "report.trans.docx"; the recognised text goes beside it.
    static QString defaultTranslationOutput(const QString& input);
    static QString ocrOutputBeside(const QString& translationOutput);
    // "scan.png" -> "scan.txt", in the picture's folder.
    static QString defaultPictureOutput(const QString& picture);
    // True for "https://host/doc", "ftp://…": a URL, which tavi does not fetch or write.
    static bool looksLikeUrl(const QString& argument);
};
