#include "khostcommand.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

// Defaults that the local emulator accepts; a real host passes its own.
const char kDefaultCallerId[] = "tavi-cli";
const char kDefaultCallerTag[] = "tavi";
const char kDefaultSession[] = "tavi-local-session";

QString fromOptionOrEnvironment(const QCommandLineParser& parser, const QString& option,
    const char* variable, const char* fallback)
{
    if (parser.isSet(option)) {
        return parser.value(option);
    }
    const QString fromEnvironment = qEnvironmentVariable(variable);
    return fromEnvironment.isEmpty() ? QString::fromLatin1(fallback) : fromEnvironment;
}

QString withSuffix(const QFileInfo& info, const QString& middle, const QString& extension)
{
    const QString base
        = info.completeBaseName().isEmpty() ? info.fileName() : info.completeBaseName();
    const QString name = base + middle + extension;
    return info.path() == QLatin1String(".") ? name : info.dir().filePath(name);
}

} // namespace

QString KHostCommand::helpText(const QString& topic)
{
    if (topic == QLatin1String("translate")) {
        return QStringLiteral(
            "Usage: tavi [options] translate FILE [-o OUT] [--direction ec|ce] [--text]\n"
            "\n"
            "Translates FILE through the TaviService. The translation goes to OUT (default:\n"
            "FILE with .trans before its extension); the recognised text of a scanned\n"
            "document, when the service returns one, goes beside OUT as NAME.ocr.txt.\n"
            "FILE \"-\" reads the document from standard input (the translation then goes to\n"
            "standard output unless -o says otherwise); OUT \"-\" writes it to standard output.\n"
            "An OUT that is a device, FIFO or terminal is written in place; a file is\n"
            "replaced only once the whole translation is written.\n"
            "\n"
            "Options:\n"
            "  -o, --output OUT     where the translation goes (\"-\": standard output)\n"
            "  --direction ec|ce    ec: English to Chinese (default), ce: Chinese to English\n"
            "  --text               the document is text (not a scanned picture)\n"
            "\n"
            "Examples:\n"
            "  tavi translate report.docx                 writes report.trans.docx\n"
            "  tavi translate notes.txt --text -o out.txt --direction ce\n"
            "  cat notes.txt | tavi translate - --text > notes.zh.txt\n");
    }
    if (topic == QLatin1String("ocr")) {
        return QStringLiteral(
            "Usage: tavi [options] ocr PICTURE[=OUTPUT]... [--batch] [--merge] [--eg-type T]\n"
            "\n"
            "Recognises the text of each PICTURE through the ZeduService into OUTPUT (default:\n"
            "PICTURE with .txt instead of its extension; \"-\": standard output). Each picture\n"
            "is a job of its own, one after the other, and each gets its own outcome: written,\n"
            "or failed with its reason. The exit status is 1 when any picture failed.\n"
            "\n"
            "Options:\n"
            "  --batch              one batch job for all pictures, as the service offers it;\n"
            "                       it reports only the last picture's outcome, so an earlier\n"
            "                       picture is judged by whether its text came back\n"
            "  --merge              ask the service to merge the content\n"
            "  --eg-type T          engine type passed to the service\n"
            "\n"
            "Examples:\n"
            "  tavi ocr scan.png                          writes scan.txt\n"
            "  tavi ocr page1.png=one.txt page2.png=two.txt\n"
            "  tavi --json ocr *.png\n");
    }
    if (topic == QLatin1String("config")) {
        return QStringLiteral(
            "Usage: tavi [options] config [--check] [--json]\n"
            "\n"
            "Prints the settings files and the values the plug-in reads from them; secrets\n"
            "show only whether they are set.\n"
            "\n"
            "Options:\n"
            "  --check              list every problem, each by key and file: a missing\n"
            "                       settings file, an empty or non-https base URL, an empty\n"
            "                       half of the selected key pair, a trust file that cannot\n"
            "                       be read or holds no certificate, unknown keys; exit 3\n"
            "                       when there is one\n"
            "  --json               the files, values and problems as one JSON object\n"
            "\n"
            "Examples:\n"
            "  tavi config --check\n"
            "  tavi --config-home ~/test-settings config --json\n");
    }
    return QStringLiteral(
        "Usage: tavi [options] translate FILE [-o OUT] [--direction ec|ce] [--text]\n"
        "       tavi [options] ocr PICTURE[=OUTPUT]... [--batch] [--merge] [--eg-type T]\n"
        "       tavi [options] config [--check] [--json]\n"
        "       tavi help [translate|ocr|config]\n"
        "\n"
        "Drives the TaviService (translate) or ZeduService (ocr) of the plug-in exactly as the\n"
        "office application does: loads the library, creates the service, sets a receiver,\n"
        "starts the job and waits for its end. Ctrl-C, SIGTERM and SIGHUP cancel the job.\n"
        "\n"
        "translate  Translates FILE into OUT (tavi help translate).\n"
        "ocr        Recognises each PICTURE into OUTPUT (tavi help ocr).\n"
        "config     Prints the settings and what is wrong with them (tavi help config).\n"
        "\n"
        "Options:\n"
        "  --plugin PATH        plug-in library (default: libtaviplugin.so beside tavi)\n"
        "  --config-home DIR    use DIR as XDG_CONFIG_HOME (DIR/mavlite/plugins.ini, common.ini)\n"
        "  --caller-id ID       first caller string (env TAVI_CALLER_ID, default tavi-cli)\n"
        "  --caller-tag TAG     second caller string (env TAVI_CALLER_TAG, default tavi)\n"
        "  --session SID        user's session id (env TAVI_SESSION, default tavi-local-session)\n"
        "  --json               one JSON object per line for each callback, on stdout\n"
        "  --verbose            print each HTTP exchange (secrets redacted) on stderr\n"
        "  -h, --help           this text; after a command, that command's usage\n"
        "  --version            the tool's version\n"
        "\n"
        "Exit status:\n"
        "  0    success\n"
        "  1    a job ended with an error (the service's record is printed)\n"
        "  2    usage error, unreadable input or unusable output; nothing was sent\n"
        "  3    a setting is missing or unusable, the plug-in could not be loaded, the\n"
        "       service not created, or start refused\n"
        "  4    the job succeeded but a result could not be written\n"
        "  130  cancelled with Ctrl-C, after the service confirmed the cancel\n"
        "  143  cancelled with SIGTERM; 129 with SIGHUP\n");
}

bool KHostCommand::parse(const QStringList& arguments, KHostCommand& command, QString& error)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QList<QCommandLineOption> options = {
        { { "h", "help" }, "help" },
        { "version", "version" },
        { "plugin", "plug-in", "PATH" },
        { "config-home", "config", "DIR" },
        { "caller-id", "caller id", "ID" },
        { "caller-tag", "caller tag", "TAG" },
        { "session", "session", "SID" },
        { "json", "json" },
        { "verbose", "verbose" },
        { { "o", "output" }, "output", "OUT" },
        { "direction", "direction", "ec|ce" },
        { "text", "text" },
        { "merge", "merge" },
        { "eg-type", "engine", "T" },
        { "batch", "batch" },
        { "check", "check" },
    };
    parser.addOptions(options);
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return false;
    }
    const QStringList words = parser.positionalArguments();
    const auto isTopic = [](const QString& word) {
        return word == QLatin1String("translate") || word == QLatin1String("ocr")
            || word == QLatin1String("config");
    };
    if (parser.isSet("help") || words.value(0) == QLatin1String("help")) {
        const QString topic
            = words.value(0) == QLatin1String("help") ? words.value(1) : words.value(0);
        if (!topic.isEmpty() && !isTopic(topic)) {
            error = QStringLiteral("no help on \"%1\" (translate, ocr or config)").arg(topic);
            return false;
        }
        command.kind = Help;
        command.helpTopic = topic;
        return true;
    }
    if (parser.isSet("version")) {
        command.kind = Version;
        return true;
    }

    command.pluginPath = parser.value("plugin");
    command.configHome = parser.value("config-home");
    command.callerId
        = fromOptionOrEnvironment(parser, "caller-id", "TAVI_CALLER_ID", kDefaultCallerId);
    command.callerTag
        = fromOptionOrEnvironment(parser, "caller-tag", "TAVI_CALLER_TAG", kDefaultCallerTag);
    command.sessionId = fromOptionOrEnvironment(parser, "session", "TAVI_SESSION", kDefaultSession);
    command.json = parser.isSet("json");
    command.verbose = parser.isSet("verbose");
    if (command.callerId.isEmpty() || command.callerTag.isEmpty() || command.sessionId.isEmpty()) {
        error = QStringLiteral("caller id, caller tag and session must not be empty");
        return false;
    }

    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        error = QStringLiteral("no command given (translate, ocr or config)");
        return false;
    }
    const QString verb = positional.takeFirst();
    const bool translateOptions
        = parser.isSet("output") || parser.isSet("direction") || parser.isSet("text");
    const bool ocrOptions
        = parser.isSet("merge") || parser.isSet("eg-type") || parser.isSet("batch");

    if (verb == QLatin1String("translate")) {
        command.kind = Translate;
        if (ocrOptions) {
            error = QStringLiteral("--batch, --merge and --eg-type belong to ocr");
            return false;
        }
        if (positional.size() != 1) {
            error = positional.isEmpty() ? QStringLiteral("translate needs one FILE")
                                         : QStringLiteral("translate takes exactly one FILE");
            return false;
        }
        command.inputFile = positional.first();
        const bool fromStdin = command.inputFile == QLatin1String("-");
        command.outputFile = parser.isSet("output") ? parser.value("output")
            : fromStdin                             ? QStringLiteral("-")
                                                    : defaultTranslationOutput(command.inputFile);
        if (command.outputFile.isEmpty()) {
            error = QStringLiteral("-o needs a file name (\"-\" for standard output)");
            return false;
        }
        if (command.json && command.outputFile == QLatin1String("-")) {
            error = QStringLiteral("--json and a translation to standard output would share it; "
                                   "give -o FILE");
            return false;
        }
        const QString direction = parser.value("direction").toLower();
        if (direction.isEmpty() || direction == QLatin1String("ec")) {
            command.transType = 1;
        } else if (direction == QLatin1String("ce")) {
            command.transType = 2;
        } else {
            error = QStringLiteral("--direction must be ec or ce, not \"%1\"")
                        .arg(parser.value("direction"));
            return false;
        }
        command.isText = parser.isSet("text");
        return true;
    }

    if (verb == QLatin1String("ocr")) {
        command.kind = Ocr;
        if (translateOptions) {
            error = QStringLiteral("-o, --direction and --text belong to translate");
            return false;
        }
        if (positional.isEmpty()) {
            error = QStringLiteral("ocr needs at least one PICTURE");
            return false;
        }
        QSet<QString> outputs;
        for (const QString& argument : qAsConst(positional)) {
            QString picture = argument;
            QString output;
            // A picture whose own name holds '=' is taken whole when it exists.
            const int equals = argument.indexOf(QLatin1Char('='));
            if (equals >= 0 && !QFileInfo::exists(argument)) {
                picture = argument.left(equals);
                output = argument.mid(equals + 1);
            }
            if (picture.isEmpty() || (equals >= 0 && output.isEmpty() && picture != argument)) {
                error = QStringLiteral("\"%1\" is not PICTURE or PICTURE=OUTPUT").arg(argument);
                return false;
            }
            if (output.isEmpty()) {
                output = defaultPictureOutput(picture);
            }
            if (output == QLatin1String("-") && command.json) {
                error = QStringLiteral("--json and a text to standard output would share it; "
                                       "name an OUTPUT file for %1")
                            .arg(picture);
                return false;
            }
            const QString key
                = output == QLatin1String("-") ? output : QFileInfo(output).absoluteFilePath();
            if (outputs.contains(key)) {
                error = QStringLiteral("two pictures would write the same output %1").arg(output);
                return false;
            }
            outputs.insert(key);
            command.pictures.append({ picture, output });
        }
        command.merge = parser.isSet("merge");
        command.batch = parser.isSet("batch");
        command.egType = parser.value("eg-type");
        return true;
    }

    if (verb != QLatin1String("config") && parser.isSet("check")) {
        error = QStringLiteral("--check belongs to config");
        return false;
    }
    if (verb == QLatin1String("config")) {
        command.kind = Config;
        command.check = parser.isSet("check");
        if (!positional.isEmpty() || translateOptions || ocrOptions) {
            error = QStringLiteral("config takes no arguments");
            return false;
        }
        return true;
    }

    error = QStringLiteral("unknown command \"%1\" (translate, ocr or config)").arg(verb);
    return false;
}

QString KHostCommand::defaultTranslationOutput(const QString& input)
{
    const QFileInfo info(input);
    const QString suffix = info.suffix();
    return withSuffix(
        info, QStringLiteral(".trans"), suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
}

QString KHostCommand::ocrOutputBeside(const QString& translationOutput)
{
    return withSuffix(QFileInfo(translationOutput), QStringLiteral(".ocr"), QStringLiteral(".txt"));
}

QString KHostCommand::defaultPictureOutput(const QString& picture)
{
    const QFileInfo info(picture);
    // A picture already named .txt keeps its bytes: the text goes to NAME.txt.txt.
    if (info.suffix().compare(QLatin1String("txt"), Qt::CaseInsensitive) == 0) {
        return picture + QStringLiteral(".txt");
    }
    return withSuffix(info, QString(), QStringLiteral(".txt"));
}
