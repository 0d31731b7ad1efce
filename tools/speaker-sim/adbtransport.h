#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

class Agent;
class QTcpSocket;
class Stream;

// One adb transport over TCP, the device's side: the connect handshake (no key is asked for),
// streams opened by the host with their write acknowledgements, and the services "shell:" and
// "sync:". Every message is a 24-byte header (command, two arguments, payload length, payload
// sum, command's complement), all little-endian, then the payload.
class AdbTransport : public QObject {
    Q_OBJECT
public:
    AdbTransport(QTcpSocket* socket, Agent& agent, QObject* parent = nullptr);

    void send(quint32 command, quint32 arg0, quint32 arg1, const QByteArray& payload = {});
    quint32 maxPayload() const { return m_maxPayload; }
    Agent& agent() { return m_agent; }
    void forget(quint32 localId);

private:
    void readMessages();
    void handle(quint32 command, quint32 arg0, quint32 arg1, const QByteArray& payload);
    void open(quint32 remoteId, const QByteArray& service);

    QTcpSocket* m_socket;
    Agent& m_agent;
    QByteArray m_buffer;
    quint32 m_maxPayload = 4096;
    quint32 m_nextId = 1;
    QHash<quint32, Stream*> m_streams;
};

// A stream opened by the host. Its writes wait for the host's acknowledgement of the one before.
class Stream : public QObject {
    Q_OBJECT
public:
    Stream(AdbTransport& transport, quint32 localId, quint32 remoteId);

    void write(const QByteArray& data);
    // Closes the stream once everything written has been acknowledged.
    void finish();
    void acknowledged();
    virtual void received(const QByteArray&) {}

protected:
    AdbTransport& m_transport;

private:
    void flush();

    quint32 m_localId;
    quint32 m_remoteId;
    QList<QByteArray> m_queue;
    bool m_awaitingAck = false;
    bool m_finishing = false;
};
