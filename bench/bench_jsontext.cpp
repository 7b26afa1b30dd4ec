// The cost of reading replies through jsonFromText (the repeated-key scan, then Qt's parser)
// against Qt's parser alone: a typical picture query reply of 1 KiB and one of 10 MB. A reply
// that repeats a key is also timed; Qt alone cannot be its baseline, as it would leak 10 MB at
// every iteration.

#include "benchreporter.h"

#include "common/jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Recognised text of about `bytes`: lines of words, some quoted, as a picture's text reads.
QString recognisedText(int bytes)
{
    static const QString line
        = QStringLiteral("The \"quarterly\" figures, page 12: revenue up 4%, costs flat.\n");
    QString text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes) {
        text += line;
    }
    return text;
}

QByteArray pictureQueryReply(int textBytes)
{
    const QJsonObject file { { "file_id", "5f1c0e9a7d2b4c6e8a0b1c2d3e4f5a6b" },
        { "ext_info", QJsonObject { { "data", recognisedText(textBytes) } } } };
    const QJsonObject data { { "job_id", "0a1b2c3d4e5f60718293a4b5c6d7e8f9" }, { "progress", 100 },
        { "err_code", 0 }, { "sleep_time", 1 }, { "files", QJsonArray { file } } };
    return QJsonDocument(QJsonObject { { "code", 0 }, { "msg", "success" }, { "data", data } })
        .toJson(QJsonDocument::Compact);
}

const QByteArray& reply1KiB()
{
    static const QByteArray body = pictureQueryReply(800);
    return body;
}

const QByteArray& reply10MB()
{
    static const QByteArray body = pictureQueryReply(10 * 1000 * 1000);
    return body;
}

// {"code":0,"data":{...10 MB...},"data":{"job_id":...}}: the first "data" is dropped.
const QByteArray& repeated10MB()
{
    static const QByteArray body = [] {
        QByteArray text = reply10MB();
        text.chop(1);
        return text + ",\"data\":{\"job_id\":\"0a1b2c3d4e5f60718293a4b5c6d7e8f9\"}}";
    }();
    return body;
}

template <typename Parse> void parse(benchmark::State& state, const QByteArray& body, Parse read)
{
    for (auto _ : state) {
        QJsonParseError error;
        QJsonDocument document = read(body, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            state.SkipWithError("the reply did not parse");
            break;
        }
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

QJsonDocument qtParse(const QByteArray& body, QJsonParseError* error)
{
    return QJsonDocument::fromJson(body, error);
}

void BM_FromJson1KiB(benchmark::State& state)
{
    parse(state, reply1KiB(), qtParse);
}
BENCHMARK(BM_FromJson1KiB);

void BM_JsonFromText1KiB(benchmark::State& state)
{
    parse(state, reply1KiB(), jsonFromText);
}
BENCHMARK(BM_JsonFromText1KiB);

void BM_FromJson10MB(benchmark::State& state)
{
    parse(state, reply10MB(), qtParse);
}
BENCHMARK(BM_FromJson10MB)->Unit(benchmark::kMillisecond);

void BM_JsonFromText10MB(benchmark::State& state)
{
    parse(state, reply10MB(), jsonFromText);
}
BENCHMARK(BM_JsonFromText10MB)->Unit(benchmark::kMillisecond);

void BM_JsonFromTextRepeated10MB(benchmark::State& state)
{
    parse(state, repeated10MB(), jsonFromText);
}
BENCHMARK(BM_JsonFromTextRepeated10MB)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchReporter reporter({
        { "BM_JsonFromText1KiB", "BM_FromJson1KiB" },
        { "BM_JsonFromText10MB", "BM_FromJson10MB" },
        { "BM_JsonFromTextRepeated10MB", "BM_FromJson10MB" },
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
