/*
 * Answers an adb host as a device would, over one TCP connection. Bytes from the socket gather
 * until a message is whole; its command then opens a stream or goes to the stream whose local id
 * it names. Shell streams play back the lines the agent returns, and sync streams store pushed
 * files in the agent's folder. What a stream writes goes through its own queue, and each piece
 * waits for the host's OKAY, so the acknowledgements drive the output forward.
 */
#include "adbtransport.h"

#include "agent.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace {

// Each command is four ASCII letters read as a little-endian number: 0x4e584e43 travels as the
// bytes 43 4e 58 4e, which spell CNXN.
constexpr quint32 A_CNXN = 0x4e584e43;
constexpr quint32 A_OPEN = 0x4e45504f;
constexpr quint32 A_OKAY = 0x59414b4f;
constexpr quint32 A_CLSE = 0x45534c43;
constexpr quint32 A_WRTE = 0x45545257;
constexpr quint32 A_AUTH = 0x48545541;
constexpr quint32 protocolVersion = 0x01000001;
constexpr quint32 deviceMaxPayload = 256 * 1024;

const QByteArray banner =
    "device::ro.product.name=orvane_spk;ro.product.model=Orvane_Speaker;ro.product.device=spk;"
    "features=";

QByteArray commandName(quint32 command) {
    QByteArray name(4, '\0');
    qToLittleEndian(command, name.data());
    return name;
}

// The pty between a speaker's programs and adbd turns every LF into CR LF.
QByteArray throughPty(const QByteArray& text) {
    QByteArray out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// "shell:COMMAND": the agent's lines, each at its own moment.
class ShellStream : public Stream {
public:
    ShellStream(AdbTransport& transport, quint32 localId, quint32 remoteId,
                QList<Agent::Line> lines)
        : Stream(transport, localId, remoteId), m_lines(std::move(lines)) {
        next();
    }

private:
    void next() {
        if (m_lines.isEmpty()) {
            finish();
            return;
        }
        const Agent::Line line = m_lines.takeFirst();
        // The delay runs from the moment the line before was queued, not acknowledged, so a slow
        // host does not shift the timing. With this as context, the timer is dropped if the stream
        // is deleted first.
        QTimer::singleShot(line.delayMs, this, [this, line] {
            write(throughPty(line.text));
            next();
        });
    }
    QList<Agent::Line> m_lines;
};

// "sync:": the file sync protocol that adb push speaks. Requests are an id of four letters and a
// little-endian length, then that many bytes; a file comes as SEND, DATA pieces and DONE.
class SyncStream : public Stream {
public:
    using Stream::Stream;

    void received(const QByteArray& data) override {
        m_input += data;
        // One write may hold several requests or only part of one, so whole requests are taken off
        // the front and the rest waits in m_input.
        while (m_input.size() >= 8) {
            const QByteArray id = m_input.left(4);
            const quint32 length = qFromLittleEndian<quint32>(m_input.constData() + 4);
            // DONE and QUIT carry a number, not a payload.
            const bool numeric = id == "DONE" || id == "QUIT";
            // A STAT for "/userdata" has length 9 and needs 17 bytes, while DONE is complete at 8
            // whatever its number says.
            const int needed = numeric ? 8 : 8 + int(length);
            if (length > 1024 * 1024 && !numeric) {
                fail("request too long");
                return;
            }
            if (m_input.size() < needed)
                return;
            const QByteArray payload = numeric ? QByteArray() : m_input.mid(8, int(length));
            m_input.remove(0, needed);
            request(id, length, payload);
        }
    }

private:
    void request(const QByteArray& id, quint32 number, const QByteArray& payload) {
        Agent& agent = m_transport.agent();
        if (id == "STAT") {
            const QString speakerPath = QString::fromUtf8(payload);
            const QFileInfo info(agent.localPath(speakerPath));
            quint32 mode = 0, size = 0, mtime = 0;
            // The push target is reported as a folder even before it exists on disk. A path that
            // is not there leaves all three numbers 0, which the host reads as no such file.
            if (speakerPath == QLatin1String("/userdata") ||
                speakerPath == QLatin1String("/userdata/") || (info.exists() && info.isDir()))
                mode = 040755;
            else if (info.exists())
                mode = 0100644, size = quint32(info.size()),
                mtime = quint32(info.lastModified().toSecsSinceEpoch());
            agent.note(QStringLiteral("sync STAT %1").arg(speakerPath));
            reply("STAT", {mode, size, mtime});
        } else if (id == "SEND") {
            // The payload is the path, a comma and the file mode, as in "/userdata/a.wav,33188".
            // Cutting at the last comma keeps commas inside the path; the mode is not used.
            const int comma = payload.lastIndexOf(',');
            m_sendPath = QString::fromUtf8(comma < 0 ? payload : payload.left(comma));
            m_file.clear();
            // DATA and DONE count only between a SEND and its DONE; outside that they fall through
            // to the unsupported request below.
            m_sending = true;
        } else if (id == "DATA" && m_sending) {
            m_file += payload;
        } else if (id == "DONE" && m_sending) {
            m_sending = false;
            const QString local = agent.localPath(m_sendPath);
            QFile out(local);
            if (local.isEmpty() || !QDir().mkpath(QFileInfo(local).path()) ||
                !out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                out.write(m_file) != m_file.size()) {
                fail("couldn't create file: " + m_sendPath.toUtf8());
                return;
            }
            agent.note(QStringLiteral("push %1 %2 bytes").arg(m_sendPath).arg(m_file.size()));
            reply("OKAY", {0});
        } else if (id == "QUIT") {
            finish();
        } else {
            fail("unsupported request " + id);
        }
        Q_UNUSED(number);
    }

    void reply(const QByteArray& id, const QList<quint32>& numbers) {
        QByteArray message = id;
        for (quint32 n : numbers) {
            char bytes[4];
            qToLittleEndian(n, bytes);
            message.append(bytes, 4);
        }
        write(message);
    }

    void fail(const QByteArray& why) {
        QByteArray message("FAIL");
        char bytes[4];
        qToLittleEndian(quint32(why.size()), bytes);
        message.append(bytes, 4);
        write(message + why);
        finish();
    }

    QByteArray m_input;
    QString m_sendPath;
    QByteArray m_file;
    bool m_sending = false;
};

} // namespace

AdbTransport::AdbTransport(QTcpSocket* socket, Agent& agent, QObject* parent)
    : QObject(parent), m_socket(socket), m_agent(agent) {
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &AdbTransport::readMessages);
    // The transport owns the socket and deletes itself when the connection ends, taking its child
    // streams along. The deletion is deferred because the socket, a child, is still emitting its
    // signal here.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        m_agent.note(QStringLiteral("transport closed"));
        deleteLater();
    });
}

void AdbTransport::send(quint32 command, quint32 arg0, quint32 arg1, const QByteArray& payload) {
    char header[24];
    quint32 sum = 0;
    // The bytes are summed unsigned, so 0xff adds 255 and not -1; "AB" gives 65 + 66 = 131.
    for (unsigned char c : payload)
        sum += c;
    qToLittleEndian(command, header);
    qToLittleEndian(arg0, header + 4);
    qToLittleEndian(arg1, header + 8);
    qToLittleEndian(quint32(payload.size()), header + 12);
    qToLittleEndian(sum, header + 16);
    qToLittleEndian(command ^ 0xffffffffu, header + 20);
    m_socket->write(header, 24);
    m_socket->write(payload);
}

// A stream reaches this from its own flush(), so it must outlive the call and is deleted later. An
// unknown id is ignored. When the host closes first, pieces still queued are dropped with the
// stream.
void AdbTransport::forget(quint32 localId) {
    if (Stream* stream = m_streams.take(localId))
        stream->deleteLater();
}

void AdbTransport::readMessages() {
    m_buffer += m_socket->readAll();
    while (m_buffer.size() >= 24) {
        const char* h = m_buffer.constData();
        const quint32 command = qFromLittleEndian<quint32>(h);
        const quint32 length = qFromLittleEndian<quint32>(h + 12);
        // The header is checked before its payload is waited for, since a wrong length would leave
        // no way to find the next message.
        if (qFromLittleEndian<quint32>(h + 20) != (command ^ 0xffffffffu) ||
            length > 16 * 1024 * 1024) {
            m_agent.note(QStringLiteral("bad message header, dropping the transport"));
            m_socket->abort();
            return;
        }
        if (m_buffer.size() < int(24 + length))
            return;
        const quint32 arg0 = qFromLittleEndian<quint32>(h + 4);
        const quint32 arg1 = qFromLittleEndian<quint32>(h + 8);
        // h points into m_buffer, so the arguments and payload are copied out before remove()
        // shifts the bytes.
        const QByteArray payload = m_buffer.mid(24, int(length));
        m_buffer.remove(0, int(24 + length));
        handle(command, arg0, arg1, payload);
    }
}

void AdbTransport::handle(quint32 command, quint32 arg0, quint32 arg1, const QByteArray& payload) {
    switch (command) {
    case A_CNXN:
        // The host's maximum payload bounds what we write to it. We answer at once, without
        // asking for a key: the host sees a device that is already authorised.
        m_maxPayload = qMax<quint32>(1024, arg1);
        m_agent.note(QStringLiteral("connect %1").arg(QString::fromUtf8(payload).trimmed()));
        send(A_CNXN, protocolVersion, deviceMaxPayload, banner);
        break;
    case A_OPEN: {
        QByteArray service = payload;
        // The host ends the service name with a NUL, which would make "sync:" fail the exact
        // comparison in open().
        while (service.endsWith('\0'))
            service.chop(1);
        open(arg0, service);
        break;
    }
    case A_OKAY:
        if (Stream* stream = m_streams.value(arg1))
            stream->acknowledged();
        break;
    case A_WRTE:
        if (Stream* stream = m_streams.value(arg1)) {
            // The acknowledgement goes out before the stream sees the data, since received() may
            // answer or close the stream at once.
            send(A_OKAY, arg1, arg0);
            stream->received(payload);
        }
        break;
    case A_CLSE:
        forget(arg1);
        break;
    case A_AUTH:
        break; // never asked for, so never answered
    default:
        m_agent.note(
            QStringLiteral("ignored message %1").arg(QString::fromLatin1(commandName(command))));
    }
}

void AdbTransport::open(quint32 remoteId, const QByteArray& service) {
    m_agent.note(QStringLiteral("service %1").arg(QString::fromUtf8(service)));
    const quint32 localId = m_nextId++;
    Stream* stream = nullptr;
    if (service.startsWith("shell:") && service.size() > 6) {
        // The host has to learn localId before the stream sends under it, and building a
        // ShellStream already starts its output.
        send(A_OKAY, localId, remoteId);
        stream = new ShellStream(*this, localId, remoteId,
                                 m_agent.run(QString::fromUtf8(service.mid(6))));
    } else if (service == "sync:") {
        send(A_OKAY, localId, remoteId);
        stream = new SyncStream(*this, localId, remoteId);
    } else {
        // An interactive shell and every other service are refused.
        send(A_CLSE, 0, remoteId);
        return;
    }
    stream->setParent(this);
    m_streams.insert(localId, stream);
}

Stream::Stream(AdbTransport& transport, quint32 localId, quint32 remoteId)
    : m_transport(transport), m_localId(localId), m_remoteId(remoteId) {}

void Stream::write(const QByteArray& data) {
    const int piece = int(m_transport.maxPayload());
    // With a limit of 4096, 10000 bytes become pieces of 4096, 4096 and 1808. Empty data adds
    // none.
    for (int at = 0; at < data.size(); at += piece)
        m_queue.append(data.mid(at, piece));
    flush();
}

void Stream::finish() {
    m_finishing = true;
    flush();
}

void Stream::acknowledged() {
    m_awaitingAck = false;
    flush();
}

// Sends at most one message per call: none while a piece is unacknowledged, else the next piece,
// else the close if finish() was called. write(), finish() and acknowledged() end here, so
// whichever comes last moves the stream on.
void Stream::flush() {
    if (m_awaitingAck)
        return;
    if (!m_queue.isEmpty()) {
        m_transport.send(A_WRTE, m_localId, m_remoteId, m_queue.takeFirst());
        m_awaitingAck = true;
    } else if (m_finishing) {
        m_transport.send(A_CLSE, m_localId, m_remoteId);
        m_transport.forget(m_localId);
    }
}
