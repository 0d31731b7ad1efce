/*
 * Answers each HTTP request from one handler set in the constructor: handle() splits the request's
 * target and picks the API, Chart.js or a page, and send() copies the resulting Answer into
 * httplib's response. API answers go through one cache shared by the worker threads; the others do
 * not. The calls have an order: bind() first, then serve(), which blocks its thread until stop()
 * is called from another.
 */
#include "board/server.h"

#include "board/api.h"
#include "board/cache.h"
#include "board/log.h"
#include "board/pool.h"
#include "board/statics.h"

#include <httplib.h>

namespace Board {

namespace {

void send(httplib::Response& res, const Answer& answer, bool api) {
    res.status = answer.status;
    // No browser or proxy may keep an API answer; reuse is left to the server's own AnswerCache.
    if (api)
        res.set_header("Cache-Control", "no-store");
    for (const auto& header : answer.headers)
        res.set_header(header.first.toStdString(), header.second.toStdString());
    // The length is given explicitly, so that a body holding zero bytes, such as a PNG, goes out
    // whole.
    res.set_content(answer.body.constData(), size_t(answer.body.size()),
                    answer.contentType.constData());
}

} // namespace

struct Server::Impl {
    Impl(Pool& pool, const ServerSettings& settings)
        : pool(pool), settings(settings), cache(std::chrono::milliseconds(settings.cacheMs)) {}

    void handle(const httplib::Request& req, httplib::Response& res) {
        const QByteArray target = QByteArray::fromStdString(req.target);
        const int question = target.indexOf('?');
        const QByteArray path = question < 0 ? target : target.left(question);
        const QByteArray query = question < 0 ? QByteArray() : target.mid(question + 1);
        if (path.startsWith("/api/")) {
            send(res, api(path, query), true);
            return;
        }
        static const QByteArray chartJs("/javascript/chart.js/");
        // The closing slash belongs to the prefix: /javascript/chart.js alone falls through to
        // pageAnswer(), which refuses its second slash with a 404.
        if (path.startsWith(chartJs)) {
            send(res, folderFileAnswer(settings.chartJsFolder, path.mid(chartJs.size())), false);
            return;
        }
        send(res, pageAnswer(path), false);
    }

    Answer api(const QByteArray& path, const QByteArray& query) {
        Answer answer;
        try {
            const Params params = Params::parse(query);
            // Queries that normalise to the same text share one entry. The lambda holds path and
            // params by reference, so it must not be kept beyond this call.
            answer = cache.get(path + '?' + params.normalised(),
                               [&] { return apiAnswer(pool, path, params); });
        } catch (const BadParameter& bad) {
            answer = errorAnswer(400, bad.why(), bad.parameter());
        } catch (const std::exception& error) {
            answer = errorAnswer(500, QStringLiteral("internal error"));
            logLine(QStringLiteral("%1: %2").arg(QString::fromUtf8(path), error.what()));
        }
        // Checked after the cache, so a failing answer handed out again is logged again; 500 is
        // logged, 404 and 503 are not.
        if (answer.status >= 500 && answer.status != 503)
            logLine(
                QStringLiteral("%1 answered %2").arg(QString::fromUtf8(path)).arg(answer.status));
        return answer;
    }

    // Held by reference, so the pool must outlive the server; the settings are a copy, which
    // bind() reads later.
    Pool& pool;
    ServerSettings settings;
    AnswerCache cache;
    httplib::Server http;
};

Server::Server(Pool& pool, const ServerSettings& settings)
    : m_impl(std::make_unique<Impl>(pool, settings)) {
    httplib::Server& http = m_impl->http;
    const int threads = settings.threads;
    // httplib calls this when it starts listening and deletes the thread pool itself; threads is
    // captured by value because the constructor has returned by then.
    http.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    // A connection kept open serves a few requests, then gives its worker to the next.
    http.set_keep_alive_max_count(100);
    // Headers and body go out in separate writes: without this, each answer on a kept-alive
    // connection waits for the client's delayed ACK (40 ms).
    http.set_tcp_nodelay(true);
    // An open connection occupies a worker even while idle, so this bounds the idle wait to 2
    // seconds.
    http.set_keep_alive_timeout(2);
    http.set_read_timeout(10);
    http.set_write_timeout(10);
    http.set_payload_max_length(64 * 1024);
    // The headers every answer carries, those httplib makes itself (a request it cannot parse,
    // a URI too long) too.
    httplib::Headers defaults;
    defaults.emplace("Content-Security-Policy", kContentSecurityPolicy);
    defaults.emplace("X-Content-Type-Options", "nosniff");
    defaults.emplace("Referrer-Policy", "no-referrer");
    defaults.emplace("X-Frame-Options", "DENY");
    http.set_default_headers(defaults);
    Impl* impl = m_impl.get();
    http.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("only GET\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        impl->handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    http.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            QString what = QStringLiteral("unknown");
            try {
                // Rethrowing is how the type behind an exception_ptr is found; one not derived
                // from std::exception is logged as unknown.
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = QString::fromUtf8(e.what());
            } catch (...) {
            }
            logLine(QStringLiteral("%1: %2").arg(QString::fromStdString(req.path), what));
            res.status = 500;
            res.set_content("internal error\n", "text/plain; charset=utf-8");
        });
}

Server::~Server() = default;

bool Server::bind() {
    httplib::Server& http = m_impl->http;
    const std::string host = m_impl->settings.host.toStdString();
    // Both ways end in one convention, the bound port or -1, so the one check below covers them.
    if (m_impl->settings.port == 0)
        m_port = http.bind_to_any_port(host);
    else
        m_port = http.bind_to_port(host, m_impl->settings.port) ? m_impl->settings.port : -1;
    if (m_port <= 0) {
        m_error = QStringLiteral("cannot listen on %1:%2")
                      .arg(m_impl->settings.host)
                      .arg(m_impl->settings.port);
        return false;
    }
    return true;
}

bool Server::serve() {
    return m_impl->http.listen_after_bind();
}

void Server::stop() {
    m_impl->http.stop();
}

} // namespace Board
