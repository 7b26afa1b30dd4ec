/*
 * Turns the command line into a KHostCommand and writes the usage texts. The option table drives
 * the reading, the option sections of the help and the lists of names, but parse() must still copy
 * each option into a field. readOptions() first splits the words into options and positionals
 * without regard to the command; parse() then settles help and version, picks the verb, rejects
 * options of other commands and checks the verb's own arguments. No document is opened on the way:
 * the file system is asked just whether a name exists and what its absolute path is.
 */
#include "khostcommand.h"

#include "ktypohint.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace {

// Defaults that the local emulator accepts; a real host passes its own.
const char kDefaultCallerId[] = "tavi-cli";
const char kDefaultCallerTag[] = "tavi";
const char kDefaultSession[] = "tavi-local-session";

// Which command an option belongs to; global ones go with every command.
enum Scope {
    // The other scopes are bits that can be combined. Being 0, this one never matches a mask test,
    // so code that wants the global options has to compare for equality.
    ScopeGlobal = 0,
    ScopeTranslate = 1,
    ScopeOcr = 2,
    ScopeConfig = 4,
    ScopeOutputs = ScopeTranslate | ScopeOcr,
};

struct OptionSpec
{
    const char* name; // long name, without the dashes
    char shortName; // 0: none
    const char* value; // name of its value; null: a flag
    // An int rather than a Scope because it is used as a mask: 3 (ScopeOutputs) has the bits of
    // both translate and ocr.
    int scope;
    const char* help; // lines after the first are indented under it
};

// The one list of options: the parser, --help and the completions' test all read it.
const OptionSpec kOptions[] = {
    { "plugin", 0, "PATH", ScopeGlobal, "plug-in library (default: libtaviplugin.so beside tavi)" },
    { "config-home", 0, "DIR", ScopeGlobal,
        "use DIR as XDG_CONFIG_HOME (DIR/mavlite/plugins.ini and\n"
        "common.ini)" },
    { "caller-id", 0, "ID", ScopeGlobal,
        "first caller string (env TAVI_CALLER_ID, default\ntavi-cli)" },
    { "caller-tag", 0, "TAG", ScopeGlobal,
        "second caller string (env TAVI_CALLER_TAG, default tavi)" },
    { "session", 0, "SID", ScopeGlobal,
        "user's session id (env TAVI_SESSION, default\n"
        "tavi-local-session)" },
    { "json", 0, nullptr, ScopeGlobal,
        "one JSON object per line for each callback, on stdout\n"
        "(config and version: one object)" },
    { "verbose", 0, nullptr, ScopeGlobal, "print each HTTP exchange (secrets redacted) on stderr" },
    { "quiet", 'q', nullptr, ScopeGlobal,
        "no progress, no success lines and no hints; errors and\n"
        "warnings are still printed (--json output is the same)" },
    { "help", 'h', nullptr, ScopeGlobal, "this text; after a command, that command's usage" },
    { "version", 'V', nullptr, ScopeGlobal,
        "the versions of tavi, the plug-in, nivra, libcurl and Qt" },
    { "output", 'o', "OUT", ScopeTranslate, "where the translation goes (\"-\": standard output)" },
    { "direction", 0, "ec|ce", ScopeTranslate,
        "ec: English to Chinese (default), ce: Chinese to English" },
    { "text", 0, nullptr, ScopeTranslate,
        "the document is text, not a scanned picture: no\n"
        "recognised text is expected, NAME.ocr.txt is left alone" },
    { "batch", 0, nullptr, ScopeOcr,
        "one batch job for all pictures, as the service offers it;\n"
        "it reports only the last picture's outcome, so an earlier\n"
        "picture is judged by whether its text came back" },
    { "merge", 0, nullptr, ScopeOcr, "ask the service to merge the content" },
    { "eg-type", 0, "T", ScopeOcr, "engine type passed to the service" },
    { "force", 0, nullptr, ScopeOutputs,
        "replace an output you may not write, and (translate) an\n"
        "existing NAME.ocr.txt, instead of refusing" },
    { "check", 0, nullptr, ScopeConfig,
        "list every problem, each by key and file: a settings file\n"
        "that is missing, unreadable or no INI, an empty or\n"
        "non-https base URL, an empty half of the selected key\n"
        "pair, a trust file that cannot be read or holds no\n"
        "certificate, a number out of its range, unknown keys;\n"
        "exit 3 when there is one" },
    { "online", 0, nullptr, ScopeConfig,
        "also send one real token request to the translation\n"
        "service and say how it went (implies --check)" },
};

// Matches the whole name, case included; abbreviations such as "--out" are not resolved. The
// pointer goes into the static table, so it stays valid, and null means there is no such option.
const OptionSpec* findLong(const QString& name)
{
    for (const OptionSpec& option : kOptions) {
        if (name == QLatin1String(option.name)) {
            return &option;
        }
    }
    return nullptr;
}

const OptionSpec* findShort(QChar name)
{
    for (const OptionSpec& option : kOptions) {
        // The first test skips options without a short form; their 0 would otherwise equal a NUL
        // character.
        if (option.shortName && name == QLatin1Char(option.shortName)) {
            return &option;
        }
    }
    return nullptr;
}

QString spelled(const OptionSpec& option)
{
    return QStringLiteral("--") + QLatin1String(option.name);
}

// The names carry their dashes because unknownOption() compares them with a word that has its
// dashes put back.
QStringList longNames()
{
    QStringList names;
    for (const OptionSpec& option : kOptions) {
        names << spelled(option);
    }
    return names;
}

const char* const kCommands[] = { "translate", "ocr", "config", "version", "help" };

// 0 stands for "no options of its own" (version, help) as well as for an unknown word. parse() can
// read it as "unknown command" because it has dealt with help and version before it asks.
int scopeOf(const QString& command)
{
    if (command == QLatin1String("translate")) {
        return ScopeTranslate;
    }
    if (command == QLatin1String("ocr")) {
        return ScopeOcr;
    }
    if (command == QLatin1String("config")) {
        return ScopeConfig;
    }
    return 0;
}

// The options section of a help text: those of scope, as "  -o, --output OUT     help".
QString optionLines(int scope)
{
    // Help text starts after 23 characters: 21 for the option itself and 2 spaces.
    const int column = 23;
    QString text;
    for (const OptionSpec& option : kOptions) {
        // The global section needs the equality test, since a mask of 0 would match nothing. For a
        // command's section the mask test also drops the global options, which the general help
        // lists.
        if (scope == ScopeGlobal ? option.scope != ScopeGlobal : !(option.scope & scope)) {
            continue;
        }
        QString left = QStringLiteral("  ");
        left += option.shortName ? QStringLiteral("-%1, ").arg(QLatin1Char(option.shortName))
                                 : QString();
        left += spelled(option);
        if (option.value) {
            left += QLatin1Char(' ') + QLatin1String(option.value);
        }
        // Up to 21 characters are padded to 21: "  -o, --output OUT" has 18 and gets 3 spaces. A
        // longer option ends its line here, and 21 spaces open the next one, so that with the 2
        // spaces added below the help still starts in the same column.
        left = left.size() + 1 < column ? left.leftJustified(column - 2)
                                        : left + QLatin1Char('\n') + QString(column - 2, ' ');
        const QStringList lines = QString::fromLatin1(option.help).split(QLatin1Char('\n'));
        text += left + QLatin1String("  ") + lines.first() + QLatin1Char('\n');
        for (int i = 1; i < lines.size(); ++i) {
            text += QString(column, QLatin1Char(' ')) + lines.at(i) + QLatin1Char('\n');
        }
    }
    return text;
}

// The options as read: each name once (the last value given wins, as getopt callers do).
struct ParsedOptions
{
    QHash<QString, QString> values; // long name -> value ("" for a flag)
    QStringList order; // long names in the order given, for the messages
    QStringList positional;

    // Tells "--output=" (given, but empty) from an option that was not given; value() returns an
    // empty string for both.
    bool isSet(const char* name) const { return values.contains(QLatin1String(name)); }
    QString value(const char* name) const { return values.value(QLatin1String(name)); }
};

// typed is what the message quotes, name the bare word that is compared. For "--outptu=x" they are
// "--outptu" and "outptu", so the value takes no part in the search. An empty hint means that
// nothing was near enough, and the message then ends after the quoted word.
QString unknownOption(const QString& typed, const QString& name)
{
    QString text = QStringLiteral("unknown option '%1'").arg(typed);
    const QString hint = KTypoHint::nearest(QStringLiteral("--") + name, longNames());
    if (!hint.isEmpty()) {
        text += QStringLiteral("; did you mean '%1'?").arg(hint);
    }
    return text;
}

// Reads the words in the manner of getopt and stops at the first error, with error set and parsed
// holding what came before. It knows nothing of commands: an option that does not fit the command
// is accepted here and refused later by misplaced(). That is what lets options stand before the
// command as well as after it.
bool readOptions(const QStringList& arguments, ParsedOptions& parsed, QString& error)
{
    const auto take = [&parsed](const OptionSpec& option, const QString& value) {
        const QString name = QLatin1String(option.name);
        parsed.values.insert(name, value);
        // A repeated option moves to the end of the order and keeps its latest value: "-o a --json
        // -o b" leaves json, output with the value "b".
        parsed.order.removeAll(name);
        parsed.order << name;
    };
    // Word 0 is the name of the program.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // Has to come before the test for a leading "--", which this word passes too and which
        // would look for an option with an empty name. All words after it are positional, even
        // those that begin with a dash.
        if (argument == QLatin1String("--")) {
            parsed.positional += arguments.mid(i + 1);
            return true;
        }
        if (argument.startsWith(QLatin1String("--"))) {
            const int equals = argument.indexOf(QLatin1Char('='));
            // The first '=' ends the name. In "--output=a=b" it is at 8, so the name is the 6
            // characters from 2 on and the value is "a=b". Without '=' the length -1 takes the
            // rest of the word.
            const QString name = argument.mid(2, equals < 0 ? -1 : equals - 2);
            const OptionSpec* option = findLong(name);
            if (!option) {
                error = unknownOption(equals < 0 ? argument : argument.left(equals), name);
                return false;
            }
            if (!option->value) {
                if (equals >= 0) {
                    error = QStringLiteral("option '%1' takes no value").arg(spelled(*option));
                    return false;
                }
                take(*option, QString());
            } else if (equals >= 0) {
                take(*option, argument.mid(equals + 1));
            } else if (i + 1 < arguments.size()) {
                // The next word is taken as it is, even when it starts with a dash: "--output -"
                // means standard output, and "--output --json" names a file "--json". Advancing i
                // keeps the word from being read a second time.
                take(*option, arguments.at(++i));
            } else {
                error = QStringLiteral("option '%1' needs a value (%2)")
                            .arg(spelled(*option), QLatin1String(option->value));
                return false;
            }
            continue;
        }
        // An empty word is positional too, so it reaches the checks of the command instead of
        // vanishing.
        if (argument.size() < 2 || !argument.startsWith(QLatin1Char('-'))) {
            // "-" alone is standard input or output.
            parsed.positional << argument;
            continue;
        }
        // A cluster of short options; one that takes a value takes the rest, or the next word.
        for (int k = 1; k < argument.size(); ++k) {
            // Flags can be joined and followed by one option with a value: "-qofile" is -q and
            // then -o with "file".
            const OptionSpec* option = findShort(argument.at(k));
            if (!option) {
                // "-json" is most likely meant as "--json".
                const OptionSpec* meant = findLong(argument.mid(1));
                // The whole word is looked up, not just the letter that failed. In "-quiet" the q
                // is a valid flag and the u fails, and the message says that '-u' is unknown and
                // suggests '--quiet'.
                error = meant
                    ? QStringLiteral("unknown option '-%1'; did you mean '%2'?")
                          .arg(argument.at(k))
                          .arg(spelled(*meant))
                    : unknownOption(QStringLiteral("-%1").arg(argument.at(k)), argument.mid(k, 1));
                return false;
            }
            if (!option->value) {
                take(*option, QString());
                continue;
            }
            // All that follows the letter is the value, with no special case for '=': "-ofile"
            // gives "file", but "-o=file" gives "=file".
            if (k + 1 < argument.size()) {
                take(*option, argument.mid(k + 1));
            } else if (i + 1 < arguments.size()) {
                take(*option, arguments.at(++i));
            } else {
                error = QStringLiteral("option '-%1' needs a value (%2)")
                            .arg(argument.at(k))
                            .arg(QLatin1String(option->value));
                return false;
            }
            // The value has used up the rest of the word; going on would read its letters as
            // options.
            break;
        }
    }
    return true;
}

// An option that was given wins even when it is empty, whereas an empty variable counts as unset.
// So "--session=" yields an empty string, which parse() refuses, and TAVI_SESSION="" yields the
// fallback.
QString fromOptionOrEnvironment(
    const ParsedOptions& parsed, const char* option, const char* variable, const char* fallback)
{
    if (parsed.isSet(option)) {
        return parsed.value(option);
    }
    const QString fromEnvironment = qEnvironmentVariable(variable);
    return fromEnvironment.isEmpty() ? QString::fromLatin1(fallback) : fromEnvironment;
}

// Builds the name of an output beside the file of info: the name without its last extension, then
// middle, then extension, which brings its own dot. For "a/b.tar.gz" with ".trans" and ".gz" that
// is "a/b.tar.trans.gz".
QString withSuffix(const QFileInfo& info, const QString& middle, const QString& extension)
{
    // A name such as ".notes" has an empty base, since its one dot comes first; the whole name
    // then serves as the base, so the output is not named by its suffix alone.
    const QString base
        = info.completeBaseName().isEmpty() ? info.fileName() : info.completeBaseName();
    const QString name = base + middle + extension;
    // QFileInfo gives "." as the path of a bare name. Returning the name alone keeps "scan.png"
    // from turning into "./scan.txt" in the output name and in messages.
    return info.path() == QLatin1String(".") ? name : info.dir().filePath(name);
}

// "-o, --direction and --text belong to translate": what the option given is, and where it goes.
QString misplaced(const ParsedOptions& parsed, const QString& command)
{
    // command must be translate, ocr or config; with a scope of 0 each option that is not global
    // would be reported. An empty result means that all the options fit.
    const int scope = scopeOf(command);
    for (const QString& name : parsed.order) {
        // Needs no null check: the names in order were put there by readOptions() from entries of
        // the same table.
        const OptionSpec* option = findLong(name);
        // One shared bit is enough. --force has scope 3, so it passes for ocr (3 & 2 is 2) and is
        // misplaced for config (3 & 4 is 0).
        if (option->scope == ScopeGlobal || (option->scope & scope)) {
            continue;
        }
        QStringList group;
        for (const OptionSpec& other : kOptions) {
            // Collects the options with exactly the same scope as the one that was given, so that
            // the message teaches the whole group. --force is alone in its group and reads
            // "--force belongs to translate and ocr".
            if (other.scope == option->scope) {
                group << (other.shortName ? QStringLiteral("-%1").arg(QLatin1Char(other.shortName))
                                          : spelled(other));
            }
        }
        const QString owners = option->scope == ScopeOutputs ? QStringLiteral("translate and ocr")
            : option->scope == ScopeTranslate                ? QStringLiteral("translate")
            : option->scope == ScopeOcr                      ? QStringLiteral("ocr")
                                                             : QStringLiteral("config");
        const QString list = group.size() == 1
            ? group.first()
            : QStringList(group.mid(0, group.size() - 1)).join(QStringLiteral(", "))
                + QStringLiteral(" and ") + group.last();
        return QStringLiteral("%1 %2 to %3")
            .arg(list, group.size() == 1 ? QStringLiteral("belongs") : QStringLiteral("belong"),
                owners);
    }
    return QString();
}

QString urlRefusal(const QString& argument, const QString& role)
{
    // Both values go into one arg() call, which fills the markers in a single pass. With chained
    // calls a "%2" inside the URL, as in "%2F", would itself be taken for a marker.
    return QStringLiteral("%1 is a URL, and %2 must be a local file: tavi neither downloads "
                          "nor uploads by URL (fetch it first, e.g. curl -O %1)")
        .arg(argument, role);
}

} // namespace

QStringList KHostCommand::commandNames()
{
    QStringList names;
    for (const char* command : kCommands) {
        names << QLatin1String(command);
    }
    return names;
}

// Lists the global options and those of the command, in table order, with the short form before
// the long one. For version, help or an unknown word the scope is 0 and just the global ones
// remain.
QStringList KHostCommand::optionNames(const QString& command)
{
    const int scope = scopeOf(command);
    QStringList names;
    for (const OptionSpec& option : kOptions) {
        if (option.scope != ScopeGlobal && !(option.scope & scope)) {
            continue;
        }
        if (option.shortName) {
            names << QStringLiteral("-%1").arg(QLatin1Char(option.shortName));
        }
        names << spelled(option);
    }
    return names;
}

bool KHostCommand::looksLikeUrl(const QString& argument)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(argument).hasMatch() && !QFileInfo::exists(argument);
}

// The fixed text around each options section is written by hand, the section itself comes from the
// table. A new option therefore appears in its list without further work, but the usage lines at
// the top have to be edited. An empty or unknown topic gets the general text, so parse() checks
// the topic beforehand.
QString KHostCommand::helpText(const QString& topic)
{
    if (topic == QLatin1String("translate")) {
        return QStringLiteral(
                   R"(Usage: tavi [options] translate FILE [-o OUT] [--direction ec|ce] [--text]
                                [--force]

Translates FILE through the TaviService. The translation goes to OUT (default:
FILE with .trans before its extension); the recognised text of a scanned
document, when the service returns one, goes beside OUT as NAME.ocr.txt (not
with --text, and never over an existing NAME.ocr.txt without --force). FILE
"-" reads the document from standard input (the translation then goes to
standard output unless -o says otherwise; a terminal there gets a hint to end
the document with Ctrl-D); OUT "-" writes it to standard output. An OUT that
is a device, FIFO or terminal is written in place (tavi waits for a FIFO's
reader, and a signal stops the wait); a file is replaced only once the whole
translation is written, and a file you may not write only with --force.

Options:
)") + optionLines(ScopeTranslate)
            + QStringLiteral(R"(
Examples:
  tavi translate report.docx                 writes report.trans.docx
  tavi translate notes.txt --text -onotes.zh.txt --direction=ce
  cat notes.txt | tavi translate - --text > notes.zh.txt
)");
    }
    if (topic == QLatin1String("ocr")) {
        return QStringLiteral(
                   R"(Usage: tavi [options] ocr PICTURE[=OUTPUT]... [--batch] [--merge] [--eg-type T]
                          [--force]

Recognises the text of each PICTURE through the ZeduService into OUTPUT
(default: PICTURE with .txt instead of its extension; "-": standard output).
Each picture is a job of its own, one after the other, and each gets its own
outcome: written, or failed with its reason. The exit status is 1 when any
picture failed. An existing OUTPUT you may not write is replaced only with
--force.

Options:
)") + optionLines(ScopeOcr)
            + QStringLiteral(R"(
Examples:
  tavi ocr scan.png                          writes scan.txt
  tavi ocr page1.png=one.txt page2.png=two.txt
  tavi --json ocr *.png
)");
    }
    if (topic == QLatin1String("config")) {
        return QStringLiteral(R"(Usage: tavi [options] config [--check] [--online] [--json]

Prints the settings files and the values the plug-in reads from them; secrets
show only whether they are set.

Options:
)") + optionLines(ScopeConfig)
            + QStringLiteral(R"(
Examples:
  tavi config --check
  tavi config --online
  tavi --config-home ~/test-settings config --json
)");
    }
    if (topic == QLatin1String("version")) {
        return QStringLiteral(R"(Usage: tavi [options] version

Prints the versions of tavi, of the plug-in it would load (with its path), of
the HTTP client library nivra, of libcurl (with its TLS library) and of Qt,
one a line; with --json as one object. The same as tavi -V.

Examples:
  tavi version
  tavi --plugin /opt/tavi/lib/libtaviplugin.so -V
)");
    }
    // Lists the global options only; each command's own options are left to its own topic.
    return QStringLiteral(
               R"(Usage: tavi [options] translate FILE [-o OUT] [--direction ec|ce] [--text]
                                [--force]
       tavi [options] ocr PICTURE[=OUTPUT]... [--batch] [--merge] [--eg-type T]
                          [--force]
       tavi [options] config [--check] [--online] [--json]
       tavi version
       tavi help [translate|ocr|config|version]

Drives the TaviService (translate) or ZeduService (ocr) of the plug-in exactly
as the office application does: loads the library, creates the service, sets
a receiver, starts the job and waits for its end. Ctrl-C, SIGTERM and SIGHUP
cancel the job.

Commands:
  translate  Translates FILE into OUT (tavi help translate).
  ocr        Recognises each PICTURE into OUTPUT (tavi help ocr).
  config     Prints the settings and what is wrong with them (tavi help config).
  version    Prints the versions of tavi and the libraries it uses (also -V).
  help       Prints this text, or a command's (tavi help CMD, tavi CMD --help).

Global options:
)") + optionLines(ScopeGlobal)
        + QStringLiteral(R"(
Options are read as getopt reads them: -ofile, -o file, --output=file, -qV;
"--" ends them, so a FILE may begin with a dash. They may come before or after
the command.

Exit status:
  0    success
  1    a job ended with an error (the service's record is printed)
  2    usage error, unreadable input or unusable output; nothing was sent
  3    a setting is missing or unusable, the plug-in could not be loaded, the
       service not created, or start refused
  4    the job succeeded but a result could not be written
  130  cancelled with Ctrl-C, after the service confirmed the cancel; or Ctrl-C
       while waiting for a FIFO's reader
  143  the same with SIGTERM; 129 with SIGHUP
  141  standard output was closed (a pipe whose reader went away, as with
       tavi ... -o - | head): tavi cancels what runs and ends quietly, with no
       message, as if ended by SIGPIPE
)");
}

// Returns false with error set at the first problem; command may then be partly filled and must
// not be run. On success, only the fields that belong to the chosen kind are set from the
// arguments. The order of the steps matters: help is settled before anything that could refuse the
// rest of the line, and version before the caller strings and the session are checked. An unknown
// option is still an error in both cases, because the options are read first.
bool KHostCommand::parse(const QStringList& arguments, KHostCommand& command, QString& error)
{
    ParsedOptions parsed;
    if (!readOptions(arguments, parsed, error)) {
        return false;
    }
    QStringList positional = parsed.positional;
    // value(0) gives an empty string when there are no positionals, where at(0) would be out of
    // range.
    const QString first = positional.value(0);
    const auto isTopic = [](const QString& word) {
        return word == QLatin1String("translate") || word == QLatin1String("ocr")
            || word == QLatin1String("config") || word == QLatin1String("version");
    };
    if (parsed.isSet("help") || first == QLatin1String("help")) {
        // "tavi help ocr" has its topic in the second word, "tavi ocr --help" in the first. With
        // "tavi --help" the topic is empty, which selects the general text.
        const QString topic = first == QLatin1String("help") ? positional.value(1) : first;
        if (!topic.isEmpty() && !isTopic(topic)) {
            error
                = QStringLiteral("no help on '%1' (translate, ocr, config or version)").arg(topic);
            const QString hint = KTypoHint::nearest(topic, commandNames());
            if (!hint.isEmpty()) {
                error += QStringLiteral("; did you mean '%1'?").arg(hint);
            }
            return false;
        }
        command.kind = Help;
        command.helpTopic = topic;
        return true;
    }

    // These three are set before the version branch returns because that command uses them too: it
    // reports on the plug-in it would load, and can do so as JSON.
    command.pluginPath = parsed.value("plugin");
    command.configHome = parsed.value("config-home");
    command.json = parsed.isSet("json");
    if (parsed.isSet("version") || first == QLatin1String("version")) {
        // Extra words are an error for the command "version" but are ignored with the option, so
        // "tavi -V ocr a.png" prints the versions.
        if (!parsed.isSet("version") && positional.size() > 1) {
            error = QStringLiteral("version takes no arguments");
            return false;
        }
        command.kind = Version;
        return true;
    }

    command.callerId
        = fromOptionOrEnvironment(parsed, "caller-id", "TAVI_CALLER_ID", kDefaultCallerId);
    command.callerTag
        = fromOptionOrEnvironment(parsed, "caller-tag", "TAVI_CALLER_TAG", kDefaultCallerTag);
    command.sessionId = fromOptionOrEnvironment(parsed, "session", "TAVI_SESSION", kDefaultSession);
    // Compares the values, not where they came from: passing the default session id by option or
    // variable counts as the default too.
    command.sessionIsDefault = command.sessionId == QLatin1String(kDefaultSession);
    command.verbose = parsed.isSet("verbose");
    command.quiet = parsed.isSet("quiet");
    command.force = parsed.isSet("force");
    // Can fail just for an option given with an empty value, since an empty variable has already
    // been replaced by a default that is not empty.
    if (command.callerId.isEmpty() || command.callerTag.isEmpty() || command.sessionId.isEmpty()) {
        error = QStringLiteral("caller id, caller tag and session must not be empty");
        return false;
    }

    if (positional.isEmpty()) {
        error = QStringLiteral("no command given (translate, ocr, config or version)");
        return false;
    }
    // Removes the verb, so that from here on positional holds nothing but its arguments.
    const QString verb = positional.takeFirst();
    if (!scopeOf(verb)) {
        error = QStringLiteral("unknown command '%1'").arg(verb);
        const QString hint = KTypoHint::nearest(verb, commandNames());
        error += hint.isEmpty() ? QStringLiteral(" (translate, ocr, config or version)")
                                : QStringLiteral("; did you mean '%1'?").arg(hint);
        return false;
    }
    command.kind = verb == QLatin1String("translate") ? Translate
        : verb == QLatin1String("ocr")                ? Ocr
                                                      : Config;
    // Runs before the arguments are checked, so an option of another command is reported ahead of
    // a missing or surplus file. The assignment also leaves error empty when all is well.
    error = misplaced(parsed, verb);
    if (!error.isEmpty()) {
        return false;
    }

    if (verb == QLatin1String("translate")) {
        if (positional.size() != 1) {
            error = positional.isEmpty() ? QStringLiteral("translate needs one FILE")
                                         : QStringLiteral("translate takes exactly one FILE");
            return false;
        }
        command.inputFile = positional.first();
        if (looksLikeUrl(command.inputFile)) {
            error = urlRefusal(command.inputFile, QStringLiteral("FILE"));
            return false;
        }
        const bool fromStdin = command.inputFile == QLatin1String("-");
        // The default for a document from standard input is standard output, as there is no name
        // to derive one from. An empty value given with -o is kept here and refused by the next
        // test, rather than replaced by the default.
        command.outputFile = parsed.isSet("output") ? parsed.value("output")
            : fromStdin                             ? QStringLiteral("-")
                                                    : defaultTranslationOutput(command.inputFile);
        if (command.outputFile.isEmpty()) {
            error = QStringLiteral("-o needs a file name (\"-\" for standard output)");
            return false;
        }
        if (looksLikeUrl(command.outputFile)) {
            error = urlRefusal(command.outputFile, QStringLiteral("OUT"));
            return false;
        }
        // Tests the resulting output, not the option: "tavi --json translate -" has no -o and is
        // refused all the same, because its output has defaulted to "-".
        if (command.json && command.outputFile == QLatin1String("-")) {
            error = QStringLiteral("--json and a translation to standard output would share it; "
                                   "give -o FILE");
            return false;
        }
        // Case does not matter, so "CE" works like "ce", and an empty value counts as the default
        // ec. The error message quotes the value as it was typed.
        const QString direction = parsed.value("direction").toLower();
        if (direction.isEmpty() || direction == QLatin1String("ec")) {
            command.transType = 1;
        } else if (direction == QLatin1String("ce")) {
            command.transType = 2;
        } else {
            error = QStringLiteral("--direction must be ec or ce, not '%1'")
                        .arg(parsed.value("direction"));
            return false;
        }
        command.isText = parsed.isSet("text");
        return true;
    }

    if (verb == QLatin1String("ocr")) {
        if (positional.isEmpty()) {
            error = QStringLiteral("ocr needs at least one PICTURE");
            return false;
        }
        // The outputs claimed so far, to refuse a second picture that would overwrite the text of
        // the first.
        QSet<QString> outputs;
        for (const QString& argument : qAsConst(positional)) {
            QString picture = argument;
            QString output;
            // A picture whose own name holds '=' is taken whole when it exists; a URL's query
            // is no PICTURE=OUTPUT.
            const int equals = argument.indexOf(QLatin1Char('='));
            // Splits at the first '=': "a.png=b=c.txt" is the picture "a.png" with the output
            // "b=c.txt". A URL is left whole so that the refusal below can quote all of it.
            if (equals >= 0 && !QFileInfo::exists(argument) && !looksLikeUrl(argument)) {
                picture = argument.left(equals);
                output = argument.mid(equals + 1);
            }
            if (looksLikeUrl(picture)) {
                error = urlRefusal(picture, QStringLiteral("PICTURE"));
                return false;
            }
            // picture differs from argument only after a split. So "a.png=" is refused for its
            // empty output, while an existing file of that very name was not split and gets the
            // default output.
            if (picture.isEmpty() || (equals >= 0 && output.isEmpty() && picture != argument)) {
                error = QStringLiteral("'%1' is not PICTURE or PICTURE=OUTPUT").arg(argument);
                return false;
            }
            if (looksLikeUrl(output)) {
                error = urlRefusal(output, QStringLiteral("OUTPUT"));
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
            // Absolute paths make "one.txt" and its full path the same output. "-" stands for
            // itself, so a second picture sent to standard output is refused as well. Defaults
            // collide too: scan.png and scan.jpg both lead to scan.txt, and the user has to name
            // an output for one of them.
            const QString key
                = output == QLatin1String("-") ? output : QFileInfo(output).absoluteFilePath();
            if (outputs.contains(key)) {
                error = QStringLiteral("two pictures would write the same output %1").arg(output);
                return false;
            }
            outputs.insert(key);
            command.pictures.append({ picture, output });
        }
        command.merge = parsed.isSet("merge");
        command.batch = parsed.isSet("batch");
        command.egType = parsed.value("eg-type");
        return true;
    }

    command.online = parsed.isSet("online");
    // check is set by --online too, so code that runs the command can test it alone to learn
    // whether to look for problems.
    command.check = parsed.isSet("check") || command.online;
    if (!positional.isEmpty()) {
        error = QStringLiteral("config takes no arguments");
        return false;
    }
    return true;
}

// "report.docx" becomes "report.trans.docx". The dot is added here because suffix() comes without
// it; "README" has no suffix and becomes "README.trans", with no dot at the end.
QString KHostCommand::defaultTranslationOutput(const QString& input)
{
    const QFileInfo info(input);
    const QString suffix = info.suffix();
    return withSuffix(
        info, QStringLiteral(".trans"), suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
}

// Takes the name of the translation, not of the input: "report.trans.docx" gives
// "report.trans.ocr.txt" in the same directory.
QString KHostCommand::ocrOutputBeside(const QString& translationOutput)
{
    return withSuffix(QFileInfo(translationOutput), QStringLiteral(".ocr"), QStringLiteral(".txt"));
}

// Only the last extension is replaced: "page.v2.png" gives "page.v2.txt".
QString KHostCommand::defaultPictureOutput(const QString& picture)
{
    const QFileInfo info(picture);
    // A picture already named .txt keeps its bytes: the text goes to NAME.txt.txt.
    if (info.suffix().compare(QLatin1String("txt"), Qt::CaseInsensitive) == 0) {
        return picture + QStringLiteral(".txt");
    }
    return withSuffix(info, QString(), QStringLiteral(".txt"));
}
