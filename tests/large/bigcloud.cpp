// A cloud for the large-input table: answers every step of both services with small replies,
// except the one step its mode makes huge, and streams those huge bodies without ever holding
// them, so that it fits in the same address-space limit as the client it serves. Plain HTTP on
// 127.0.0.1; prints "port N" once it listens. GET /stats tells what arrived.
//
// Modes: normal, error-body (commit: 500 with a 700 MiB body), chunked-result (download: a
// 1.5 GiB chunked body), length-result (download: Content-Length 1.5 GiB), huge-query (query:
// a 300 MiB JSON reply).

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kBlock = 64 * 1024;

std::string envelope(const std::string& data)
{
    return "{\"code\":0,\"msg\":\"ok\",\"data\":" + data + "}";
}

// Writes up to one block of filler bytes, at most length of them.
bool writeFiller(size_t length, httplib::DataSink& sink, char filler)
{
    const std::string block(length < kBlock ? length : kBlock, filler);
    return sink.write(block.data(), block.size());
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "normal";
    std::atomic<unsigned long long> putBytes { 0 };
    std::atomic<int> queries { 0 };
    std::atomic<int> downloads { 0 };

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server.set_payload_max_length(size_t(-1));
    server.set_read_timeout(120, 0);
    server.set_write_timeout(120, 0);
    server.set_keep_alive_max_count(1000);

    std::string origin;
    const auto json = [](httplib::Response& res, const std::string& data) {
        res.set_content(envelope(data), "application/json");
    };

    server.Get("/api/v1/token", [&](const httplib::Request&, httplib::Response& res) {
        json(res, "{\"token\":\"big-token\"}");
    });
    server.Post(
        "/api/v2/storage/nyo/upload/link", [&](const httplib::Request&, httplib::Response& res) {
            json(res,
                "{\"file_id\":\"f-1\",\"url\":\"" + origin
                    + "/storage/f-1\",\"upload_req_header\":{\"Content-Type\":\"application/"
                      "octet-stream\"}}");
        });
    server.Put("/storage/f-1",
        [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
            reader([&](const char*, size_t length) {
                putBytes += length;
                return true;
            });
            res.set_content("", "text/plain");
        });
    const auto commit = [&](const httplib::Request&, httplib::Response& res) {
        if (mode == "error-body") {
            res.status = 500;
            res.set_content_provider(700 * kMiB, "text/plain",
                [](size_t, size_t length, httplib::DataSink& sink) {
                    return writeFiller(length, sink, 'e');
                });
            return;
        }
        json(res, "{\"job_id\":\"job-1\"}");
    };
    server.Post("/api/v1/business/translate/ai_fulltext/commit", commit);
    server.Post("/api/v1/business/pictures/pic2txt/commit", commit);
    server.Get("/api/v1/query", [&](const httplib::Request&, httplib::Response& res) {
        ++queries;
        if (mode == "huge-query") {
            // A JSON object that is valid to its end: {"code":0,"data":{"progress":1,"pad":"..."}}
            const std::string head = "{\"code\":0,\"data\":{\"progress\":1,\"pad\":\"";
            const std::string tail = "\"}}";
            const size_t total = 300 * kMiB;
            res.set_content_provider(total, "application/json",
                [head, tail, total](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (offset < head.size())
                        return sink.write(head.data() + offset, head.size() - offset);
                    if (offset >= total - tail.size()) {
                        const size_t from = offset - (total - tail.size());
                        return sink.write(tail.data() + from, tail.size() - from);
                    }
                    const size_t fill = total - tail.size() - offset;
                    return writeFiller(fill < length ? fill : length, sink, 'p');
                });
            return;
        }
        json(res,
            "{\"progress\":100,\"err_code\":0,\"files\":[{\"ext_info\":{\"trans\":{\"url\":\""
                + origin + "/files/trans\"},\"transtype\":\"ec\",\"data\":\"recognised\"}}]}");
    });
    server.Delete("/api/v1/cancel", [&](const httplib::Request&, httplib::Response& res) {
        json(res, "{\"job_id\":\"job-1\"}");
    });
    server.Get("/files/trans", [&](const httplib::Request&, httplib::Response& res) {
        ++downloads;
        const size_t size = 1536 * kMiB;
        if (mode == "chunked-result") {
            auto sent = std::make_shared<size_t>(0);
            res.set_chunked_content_provider(
                "application/octet-stream", [sent, size](size_t, httplib::DataSink& sink) {
                    if (*sent >= size) {
                        sink.done();
                        return true;
                    }
                    *sent += kBlock;
                    return writeFiller(kBlock, sink, 't');
                });
            return;
        }
        if (mode == "length-result") {
            res.set_content_provider(size, "application/octet-stream",
                [](size_t, size_t length, httplib::DataSink& sink) {
                    return writeFiller(length, sink, 't');
                });
            return;
        }
        res.set_content("translated", "application/octet-stream");
    });
    server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"putBytes\":" + std::to_string(putBytes.load())
                + ",\"queries\":" + std::to_string(queries.load())
                + ",\"downloads\":" + std::to_string(downloads.load()) + "}",
            "application/json");
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "bigcloud: cannot listen\n");
        return 1;
    }
    origin = "http://127.0.0.1:" + std::to_string(port);
    std::printf("port %d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
