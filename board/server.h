#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

// The HTTP side, thin: httplib's server with a fixed number of worker threads, every request
// routed to the API (through the answer cache), the pages or Chart.js, and the headers every
// answer carries.
namespace Board {

class Pool;

struct ServerSettings {
    QString host = QStringLiteral("127.0.0.1");
    int port = 8470;
    int threads = 32;
    int cacheMs = 2000;
    QString chartJsFolder;
};

class Server {
public:
    Server(Pool& pool, const ServerSettings& settings);
    ~Server();
    // Binds to the settings' address (port 0: any free port); false (with error()) when it
    // cannot. port() is then the port bound.
    bool bind();
    int port() const { return m_port; }
    // Serves until stop().
    bool serve();
    void stop();
    QString error() const { return m_error; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    QString m_error;
    int m_port = 0;
};

// The headers every answer carries, and the one every API answer adds.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

} // namespace Board
