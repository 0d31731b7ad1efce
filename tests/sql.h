#pragma once

// A connection of a test's own to the private PostgreSQL cluster, for setting up and for reading
// what the collector did.

#include <QString>
#include <QStringList>
#include <libpq-fe.h>

class Sql {
public:
    explicit Sql(const QByteArray& conninfo) : m_conn(PQconnectdb(conninfo.constData())) {
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
    }
    ~Sql() { PQfinish(m_conn); }
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    bool ok() const { return PQstatus(m_conn) == CONNECTION_OK; }
    QString error() const { return QString::fromUtf8(PQerrorMessage(m_conn)); }
    // The rows of `query`, each as its columns joined by '|'.
    QStringList rows(const char* query) {
        PGresult* result = PQexec(m_conn, query);
        QStringList rows;
        if (PQresultStatus(result) != PGRES_TUPLES_OK && PQresultStatus(result) != PGRES_COMMAND_OK)
            rows.append(QStringLiteral("ERROR ") + error());
        for (int r = 0; r < PQntuples(result); ++r) {
            QStringList columns;
            for (int c = 0; c < PQnfields(result); ++c)
                columns.append(QString::fromUtf8(PQgetvalue(result, r, c)));
            rows.append(columns.join(QLatin1Char('|')));
        }
        PQclear(result);
        return rows;
    }
    QString value(const char* query) { return rows(query).value(0); }

private:
    PGconn* m_conn;
};
