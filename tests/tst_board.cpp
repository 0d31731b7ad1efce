// The line's board as a process against a real PostgreSQL (the private cluster the test fixture
// started): each answer of its API against the known records of boardfixture.h, CSV, the checks
// of its parameters, the headers of every answer, the files it refuses to serve, its role that
// cannot write, and the database stopping and starting again under it.

#include "boardfixture.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

using namespace BoardFixture;

namespace {

// A request that gets no HTTP answer leaves `status` at 0 and a body that is not a JSON object
// gives an empty one, so a failed request shows up in the callers' comparisons and needs no error
// path of its own.
struct Reply {
    int status = 0;
    QByteArray body;
    // A header sent twice keeps its last value, since `insert` replaces. Look names up in lower
    // case, as `get` stores them.
    QHash<QByteArray, QByteArray> headers; // names in lower case
    // Parses the body anew at each call. On a missing key `toBool(true)` gives true and `isNull()`
    // gives false, which is how the tests tell a field that is absent from one that is false or
    // null.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// GET `url` (waits for the reply, at most a minute).
Reply get(QNetworkAccessManager& manager, const QString& url) {
    // Strict parsing keeps Qt from repairing the address, so a deliberately odd query such as
    // `station=%FF` is not quietly rewritten before the board sees it.
    QNetworkRequest request{QUrl(url, QUrl::StrictMode)};
    QNetworkReply* reply = manager.get(request);
    // The manager works through events, so this local loop runs until the reply finishes or the
    // timer fires. Both connections have `loop` as their context and end with it, so a timer left
    // over from a quick reply cannot call into a loop that is gone.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    // A reply that had already finished would not signal again, and the loop would then sit out
    // the whole minute.
    if (!reply->isFinished())
        loop.exec();
    Reply out;
    // Without an HTTP answer the attribute is an invalid variant, which `toInt` turns into 0.
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    for (const auto& pair : reply->rawHeaderPairs())
        out.headers.insert(pair.first.toLower(), pair.second);
    // The reply belongs to the caller of `manager.get`; `deleteLater` leaves its deletion to the
    // event loop, after whatever Qt still has under way for it.
    reply->deleteLater();
    return out;
}

// The status line and body of a request sent as raw bytes (no client tidies its path).
QByteArray raw(int port, const QByteArray& target) {
    // QUrl and the network manager may resolve `..` before sending, which would defeat the path
    // tests. A plain socket sends `target` exactly as given.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    // The text returned here starts with no status line, so the caller's check for a 404 or 400
    // fails and prints it.
    if (!socket.waitForConnected(10000))
        return "not connected";
    // `Connection: close` has the server end the connection after its answer. That end is what
    // stops the loop below; on a connection kept open it would wait ten more seconds after the
    // last bytes.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(10000))
        answer += socket.readAll();
    return answer;
}

// Encodes everything but letters, digits and `-._~`, so a text can stand as one path segment or
// one query value: `=SUM(A1)` becomes `%3DSUM%28A1%29`.
QString enc(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Returns the first match, or an empty object, whose fields then differ from what the caller
// expects. A value that is not a string reads as empty text and does not match a name.
QJsonObject findBy(const QJsonArray& array, const QString& key, const QString& value) {
    for (const QJsonValue& item : array)
        if (item.toObject().value(key).toString() == value)
            return item.toObject();
    return QJsonObject();
}

// The five numbers as "tested/passed first/passed first_pass_yield final_yield".
QString five(const QJsonObject& object) {
    // Keeps null apart from zero: no units tested gives `null`, while units that all failed give
    // `0.000`.
    const auto yield = [&](const char* name) {
        const QJsonValue value = object.value(QLatin1String(name));
        return value.isNull() ? QStringLiteral("null") : QString::number(value.toDouble(), 'f', 3);
    };
    // Three units tested, one passed at its first run and two in the end read `3/1/2 0.333 0.667`.
    // One string lets a single comparison check all five numbers and show them together when it
    // fails.
    return QStringLiteral("%1/%2/%3 %4 %5")
        .arg(object.value("units_tested").toInt())
        .arg(object.value("units_passed_first").toInt())
        .arg(object.value("units_passed").toInt())
        .arg(yield("first_pass_yield"), yield("final_yield"));
}

// Blocks until the script ends. `execute` returns a negative number when the script cannot start
// or crashes, so only an exit code of 0 counts as done.
bool cluster(const QString& command) {
    return QProcess::execute(qEnvironmentVariable("ORVANE_PG_SCRIPT"),
                             {command, qEnvironmentVariable("ORVANE_PG_CLUSTER")}) == 0;
}

// A time as the database writes it in JSON (microseconds, an offset).
QDateTime at(const QJsonValue& value) {
    // QDateTime holds milliseconds, so the microseconds are lost and differences between two such
    // times can be off by a millisecond or so. A null value gives an invalid time, and `secsTo`
    // with one of those is 0.
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

// `program` of the newest PostgreSQL server installed, as scripts/pg-cluster.sh finds it.
QString pgProgram(const QString& program) {
    QStringList versions =
        QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, because as text `9.6` would sort after `16` and the older server would
    // be picked.
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toDouble() < b.toDouble(); });
    // With no version found the index is -1, for which `value` returns an empty string: the path
    // then names no program and starting it fails, with no access outside the list.
    return QStringLiteral("/usr/lib/postgresql/%1/bin/%2")
        .arg(versions.value(versions.size() - 1), program);
}

// `program arguments` as the clusters' owner: the postgres user when run as root, as
// scripts/pg-cluster.sh runs the test cluster. Its output in `output`.
bool asOwner(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    // Errors go into the same output as the rest, so a failed command's own message reaches the
    // test's failure text through `output`.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // PostgreSQL's server refuses to run as root, and the files it uses must belong to the user it
    // runs as, so both the copy and the server go through `runuser` when the test is root.
    if (::geteuid() == 0)
        process.start(QStringLiteral("runuser"),
                      QStringList{"-u", "postgres", "--", program} + arguments);
    else
        process.start(program, arguments);
    // False also when the program could not start or is still running after two minutes. `pg_ctl`
    // is given 60 seconds of its own, so it normally reports its timeout before this one strikes.
    const bool ok = process.waitForFinished(120000) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // Filled on success too, so the text means something to the caller only when the result is
    // false.
    if (output)
        *output = program + ": " + QString::fromLocal8Bit(process.readAll());
    return ok;
}

// A streaming standby of the test cluster, copied by pg_basebackup -R into a folder of its own
// (`folder`/data) and served on a socket in `folder`; stopped and removed when destroyed.
class Standby {
public:
    // Touches nothing on disk; the folder and the server come with `start`.
    explicit Standby(const QString& folder) : m_folder(folder) {}
    ~Standby() { stop(); }
    // A copy would stop the same server and remove the same folder a second time when destroyed.
    Standby(const Standby&) = delete;
    Standby& operator=(const Standby&) = delete;

    // Makes the folder, copies the primary into it and starts the server, stopping at the first
    // step that fails with the reason in `why`. What a failed start leaves behind is removed by
    // the destructor.
    bool start(QString* why) {
        // Clears what an interrupted earlier test may have left in the same place, a running
        // server included: `pg_basebackup` refuses a target folder that is not empty.
        stop();
        if (!QDir().mkpath(m_folder)) {
            *why = QStringLiteral("cannot make %1").arg(m_folder);
            return false;
        }
        // A folder made by root belongs to root, yet the copy and the server run as postgres and
        // must create `data`, the log and the socket in it.
        if (::geteuid() == 0) {
            const passwd* owner = ::getpwnam("postgres");
            // `getpwnam` returns null where there is no such user, so that is tested before its
            // fields are used.
            if (!owner || ::chown(QFile::encodeName(m_folder).constData(), owner->pw_uid,
                                  owner->pw_gid) != 0) {
                *why = QStringLiteral("cannot give %1 to the postgres user").arg(m_folder);
                return false;
            }
        }
        // `-R` writes the settings that make the copy a standby following this primary. `-X
        // stream` fetches the log written during the copy, without which the copy might not start,
        // and `-c fast` has the checkpoint done at once, where the default could take minutes.
        if (!asOwner(pgProgram("pg_basebackup"),
                     {"-h", qEnvironmentVariable("PGHOST"), "-p", qEnvironmentVariable("PGPORT"),
                      "-U", qEnvironmentVariable("PGUSER"), "-D", data(), "-R", "-X", "stream",
                      "-c", "fast"},
                     why))
            return false;
        // `-w` returns once the server is up, so a caller can connect straight after `start`. `-l`
        // sends the server's output to a file; otherwise the server would hold on to the pipe that
        // `asOwner` reads. The port must stay the one `conninfo` names.
        return asOwner(pgProgram("pg_ctl"),
                       {"-D", data(), "-l", m_folder + "/server.log", "-w", "-t", "60", "-o",
                        QStringLiteral("-c listen_addresses='' -c unix_socket_directories='%1' "
                                       "-p 5432")
                            .arg(m_folder),
                        "start"},
                       why);
    }
    QString folder() const { return m_folder; }
    // A host that is a folder's path makes libpq look for the server's socket there, and the port
    // is part of the socket's name, so both must match what `start` gave the server.
    QByteArray conninfo(const QString& database) const {
        return "dbname=" + database.toUtf8() + " host=" + m_folder.toUtf8() + " port=5432";
    }

private:
    QString data() const { return m_folder + QStringLiteral("/data"); }
    // Used before a start as well as at the end, so it must cope with a folder that does not exist
    // or holds no server.
    void stop() {
        // The server keeps `postmaster.pid` while it runs, so without it there is nothing to stop.
        // The stop waits for the server to end before its files are removed, and `-m fast`
        // disconnects clients that are still there, where the gentler mode would wait for them.
        if (QFile::exists(data() + QStringLiteral("/postmaster.pid")))
            asOwner(pgProgram("pg_ctl"), {"-D", data(), "-m", "fast", "-w", "-t", "60", "stop"});
        QDir(m_folder).removeRecursively();
    }

    QString m_folder;
};

// Compared with the header as one string, so the order of the directives and the spaces between
// them count: a change to the board's policy has to be made here too.
const char* const kCsp = "default-src 'none'; script-src 'self'; style-src 'self'; "
                         "img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
                         "form-action 'self'; frame-ancestors 'none'";

} // namespace

// Qt Test runs the slots in the order they are declared, on one database and, but for the standby
// test, one board. A test that changes rows others read must put them back and wait until the
// board shows it. The test that stops the database comes last, so no other test runs across the
// interruption.
class TestBoard : public QObject {
    Q_OBJECT

    Data m_data;
    // Declared before `m_board` and so destroyed after it: the folder handed to the board outlives
    // it.
    QTemporaryDir m_folder;
    BoardProcess m_board;
    QNetworkAccessManager m_manager;

    // Asks the board on the primary. The standby test starts a second board and calls `get` with
    // that one's address.
    Reply api(const QString& pathAndQuery) { return get(m_manager, m_board.url(pathAndQuery)); }

private slots:
    void initTestCase() {
        load(QStringLiteral("tst_board"), &m_data);
        // A check that fails inside `load` returns from `load` alone, so the failure has to be
        // asked for here; otherwise the board would start on a database that is half made.
        if (QTest::currentTestFailed())
            return;
        m_board.start(m_data.database, m_folder.path());
    }

    // The line now: stations by line, their heartbeats or silence, today's numbers, the plans,
    // and the collectors.
    void stationsNow() {
        const Reply reply = api("/api/v1/stations");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-type"), QByteArray("application/json"));
        const QJsonObject answer = reply.json();
        QCOMPARE(answer.value("day").toString(), today());
        QVERIFY(answer.value("generated_at").toString().startsWith(today()));
        QCOMPARE(answer.value("silent_after_seconds").toInt(), 180);
        // A primary's data is of now.
        QCOMPARE(answer.value("data_as_of"), answer.value("generated_at"));
        // The default of true makes a missing field fail the check, where a plain `toBool()` would
        // read it as the false expected.
        QCOMPARE(answer.value("standby").toBool(true), false);
        QVERIFY(answer.value("lag_seconds").isNull());
        QCOMPARE(answer.value("lagging").toBool(true), false);
        const QJsonArray lines = answer.value("lines").toArray();
        QCOMPARE(lines.size(), 2);
        const QJsonObject l1 = lines.at(0).toObject();
        QCOMPARE(l1.value("line").toString(), QStringLiteral("L1"));
        // The line adds up its stations: 3 units at ST1, 3 at ST2 and none at ST4. U1 was tested
        // at both ST1 and ST2 and counts at each, so five serials make 6 units. First passes are 1
        // + 2 = 3, and 3 / 6 gives the 0.5 below.
        QCOMPARE(l1.value("units_tested").toInt(), 6);
        QCOMPARE(l1.value("units_passed_first").toInt(), 3);
        QCOMPARE(l1.value("first_pass_yield").toDouble(), 0.5);
        // ST1's heartbeat and ST2's last run carry the records' plan, ST4 another.
        QCOMPARE(l1.value("plan_sha256").toString(), kPlan);
        const QJsonArray stations = l1.value("stations").toArray();
        QStringList names;
        for (const QJsonValue& station : stations)
            names.append(station.toObject().value("station").toString());
        QCOMPARE(names, (QStringList{"ST1", "ST2", "ST4"}));

        const QJsonObject st1 = stations.at(0).toObject();
        QCOMPARE(st1.value("state").toString(), QStringLiteral("running"));
        QCOMPARE(st1.value("serial").toString(), QStringLiteral("U3"));
        QCOMPARE(st1.value("test").toString(), QStringLiteral("Wifi"));
        // Runs and units differ because U2 ran twice: U1 passed at 08:10, U2 failed at 08:20 and
        // passed at 09:05, U3 failed at 09:30. That is 4 runs of 3 units, 1 passed at the first
        // run and 2 in the end.
        QCOMPARE(st1.value("runs").toInt(), 4);
        QCOMPARE(st1.value("units_tested").toInt(), 3);
        QCOMPARE(st1.value("units_passed_first").toInt(), 1);
        QCOMPARE(st1.value("units_passed").toInt(), 2);
        QCOMPARE(st1.value("first_pass_yield").toDouble(), 1.0 / 3);
        QCOMPARE(st1.value("plan_differs").toBool(), false);
        QCOMPARE(st1.value("low_yield").toBool(), false); // under 20 units
        QCOMPARE(st1.value("computer").toString(), QStringLiteral("PC1"));
        QCOMPARE(st1.value("computers").toArray(), QJsonArray{"PC1"});
        QCOMPARE(st1.value("name_clash").toBool(true), false);
        QVERIFY(st1.value("seen_at").toString().startsWith(today()));

        const QJsonObject st2 = stations.at(1).toObject();
        QCOMPARE(st2.value("state").toString(), QStringLiteral("silent")); // no heartbeat
        QCOMPARE(st2.value("units_tested").toInt(), 3);
        QCOMPARE(st2.value("units_passed_first").toInt(), 2);
        QVERIFY(st2.value("seen_at").isNull());
        // Computers are known from heartbeats, so a station known by its runs alone has an empty
        // list here, and its name cannot clash.
        QCOMPARE(st2.value("computers").toArray(), QJsonArray());
        QCOMPARE(st2.value("name_clash").toBool(true), false);
        QCOMPARE(st2.value("plan_sha256").toString(), kPlan);

        const QJsonObject st4 = stations.at(2).toObject();
        QCOMPARE(st4.value("state").toString(), QStringLiteral("idle"));
        QCOMPARE(st4.value("units_tested").toInt(), 0);
        // Null and not 0: a station that tested nothing today has no yield, and a 0 would read as
        // if everything had failed.
        QVERIFY(st4.value("first_pass_yield").isNull());
        QCOMPARE(st4.value("plan_differs").toBool(), true);

        const QJsonObject l2 = lines.at(1).toObject();
        QCOMPARE(l2.value("line").toString(), QStringLiteral("L2"));
        QVERIFY(l2.value("first_pass_yield").isNull());
        const QJsonObject st3 = l2.value("stations").toArray().at(0).toObject();
        QCOMPARE(st3.value("station").toString(), QStringLiteral("ST3"));
        QCOMPARE(st3.value("state").toString(), QStringLiteral("silent")); // seen 10 minutes ago
        QCOMPARE(st3.value("records_waiting").toInt(), 2);

        // Each collector's row, by host and folder, judged on its own: the same folder's path
        // served by two hosts, one of them stopped.
        const QJsonObject collector = answer.value("collector").toObject();
        // The rows are compared as a list, so their order, by host and then by folder, is checked
        // too. `/drop/fresh` appears under both hosts with different verdicts, which would be lost
        // if rows were told apart by folder alone.
        const QJsonArray folders = collector.value("folders").toArray();
        QStringList rows;
        for (const QJsonValue& folder : folders)
            rows.append(QStringLiteral("%1 %2 %3 %4")
                            .arg(folder.toObject().value("host").toString(),
                                 folder.toObject().value("drop_folder").toString(),
                                 folder.toObject().value("stale").toBool() ? "stale" : "fresh")
                            .arg(folder.toObject().value("files_waiting").toInt()));
        QCOMPARE(rows, (QStringList{"plant1 /drop/fresh fresh 3", "plant2 /drop/fresh stale 1",
                                    "plant2 /drop/stale stale 0"}));
        QVERIFY(collector.value("last_load_at").toString().startsWith(today()));
        QCOMPARE(collector.value("rejected_today").toInt(), 1);
        QCOMPARE(collector.value("conflicts_today").toInt(), 0);
        const QJsonArray refused = collector.value("refused").toArray();
        QCOMPARE(refused.size(), 1);
        QCOMPARE(refused.at(0).toObject().value("kind").toString(), QStringLiteral("rejected"));
        QVERIFY(refused.at(0).toObject().value("file").toString().startsWith("broken"));

        // As CSV: one row a station.
        const Reply csv = api("/api/v1/stations?format=csv");
        QCOMPARE(csv.status, 200);
        // The header and the four stations ST1, ST2, ST4 and ST3, each ended by CRLF.
        QCOMPARE(csv.body.count("\r\n"), 1 + 4);
        QVERIFY(csv.body.contains("\r\nL1,ST2,silent,"));
        // A list goes into one field as JSON text. Its commas and quotes force the field to be
        // quoted and its inner quotes doubled, so `["PC4","PC4B"]` becomes `"[""PC4"",""PC4B""]"`.
        QVERIFY(csv.body.contains(",\"[\"\"PC4\"\",\"\"PC4B\"\"]\",true\r\n"));
    }

    // A station's name heard from two computers: one item with the newest heartbeat's state,
    // the computers heard in the last day (not one heard two days ago), and the name marked;
    // its state follows whichever computer was heard last.
    void stationNameFromTwoComputers() {
        // Fetches afresh at each call, so the waits below see the board's newest answer. The first
        // line is L1, where ST4 belongs.
        const auto st4 = [&] {
            const QJsonArray lines = api("/api/v1/stations").json().value("lines").toArray();
            return findBy(lines.at(0).toObject().value("stations").toArray(), "station", "ST4");
        };
        QJsonObject station = st4();
        QCOMPARE(station.value("computers").toArray(), (QJsonArray{"PC4", "PC4B"}));
        QCOMPARE(station.value("name_clash").toBool(), true);
        QCOMPARE(station.value("computer").toString(), QStringLiteral("PC4"));
        QCOMPARE(station.value("state").toString(), QStringLiteral("idle"));
        QCOMPARE(station.value("plan_sha256").toString(), kOtherPlan);

        // Changes go through the owner's connection, since the board's own role cannot write.
        Sql owner(conninfo(m_data.database));
        QCOMPARE(owner.rows("UPDATE station_status SET seen_at = now() "
                            "WHERE station = 'ST4' AND computer = 'PC4B'"),
                 QStringList());
        // PC4 is now 10 seconds behind PC4B, which makes PC4B the one heard last. Both stay well
        // within the last day, so the list of computers must not change.
        QCOMPARE(owner.rows("UPDATE station_status SET seen_at = now() - interval '10 seconds' "
                            "WHERE station = 'ST4' AND computer = 'PC4'"),
                 QStringList());
        // Polled, not asked once: the board keeps an answer for a moment, so the first try may
        // still show the state before the update.
        QTRY_COMPARE_WITH_TIMEOUT(st4().value("computer").toString(), QStringLiteral("PC4B"),
                                  10000);
        station = st4();
        QCOMPARE(station.value("state").toString(), QStringLiteral("running"));
        QCOMPARE(station.value("serial").toString(), QStringLiteral("U7"));
        QCOMPARE(station.value("plan_sha256").toString(), kPlan);
        QCOMPARE(station.value("computers").toArray(), (QJsonArray{"PC4", "PC4B"}));
        // One item for the name, whichever computer.
        int items = 0;
        // Counts over all lines, so a second item for the name would be found even if it were
        // listed under another line.
        for (const QJsonValue& line : api("/api/v1/stations").json().value("lines").toArray())
            for (const QJsonValue& s : line.toObject().value("stations").toArray())
                items += s.toObject().value("station").toString() == QLatin1String("ST4");
        QCOMPARE(items, 1);
        // Put back.
        QCOMPARE(owner.rows("UPDATE station_status SET seen_at = CASE computer WHEN 'PC4' THEN "
                            "now() ELSE now() - interval '30 seconds' END "
                            "WHERE station = 'ST4' AND computer IN ('PC4', 'PC4B')"),
                 QStringList());
        // Waits until the board shows the old order again, so that later tests do not meet a kept
        // answer. The standby test relies on PC4 being the newest, as it expects ST4 to be idle.
        QTRY_COMPARE_WITH_TIMEOUT(st4().value("computer").toString(), QStringLiteral("PC4"), 10000);
    }

    // The yield by hour of a day and by day over a range, per station, per line and in all;
    // filtered by station.
    void yieldByHourAndDay() {
        Reply reply = api("/api/v1/yield");
        QCOMPARE(reply.status, 200);
        QJsonObject answer = reply.json();
        QCOMPARE(answer.value("by").toString(), QStringLiteral("hour"));
        QCOMPARE(answer.value("from").toString(), today());
        QJsonObject asked = api("/api/v1/yield?day=" + today()).json();
        // The two requests have different addresses and may be answered at different times, so the
        // stamp is taken out of both before the rest is compared. Equal remains show that no day
        // given means today.
        asked.remove("generated_at");
        QJsonObject unstamped = answer;
        unstamped.remove("generated_at");
        QCOMPARE(asked, unstamped);
        QJsonArray stations = answer.value("stations").toArray();
        // ST3 and ST4 have heartbeats but no runs today, so they are in the list of stations and
        // not here.
        QCOMPARE(stations.size(), 2);
        QJsonObject st1 = stations.at(0).toObject();
        QCOMPARE(st1.value("station").toString(), QStringLiteral("ST1"));
        QCOMPARE(five(st1), QStringLiteral("3/1/2 0.333 0.667"));
        QJsonArray periods = st1.value("periods").toArray();
        QCOMPARE(periods.size(), 2);
        // U2 counts in the hour of its first run there, as passed in the end.
        QCOMPARE(periods.at(0).toObject().value("period").toString(), QStringLiteral("08"));
        QCOMPARE(five(periods.at(0).toObject()), QStringLiteral("2/1/2 0.500 1.000"));
        QCOMPARE(periods.at(1).toObject().value("period").toString(), QStringLiteral("09"));
        // U2 also ran at 09:05, but it was counted at 08, so U3's failure stands alone in this
        // hour. Counting a unit in one hour makes the hours add up to the station's 3 units.
        QCOMPARE(five(periods.at(1).toObject()), QStringLiteral("1/0/0 0.000 0.000"));
        const QJsonObject st2 = stations.at(1).toObject();
        QCOMPARE(five(st2), QStringLiteral("3/2/2 0.667 0.667"));
        QCOMPARE(five(findBy(st2.value("periods").toArray(), "period", "10")),
                 QStringLiteral("2/1/1 0.500 0.500"));
        const QJsonArray lines = answer.value("lines").toArray();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(five(lines.at(0).toObject()), QStringLiteral("6/3/4 0.500 0.667"));
        // U3 failed at ST1 and U1 passed at ST2 in this hour: 2 tested, 1 passed, from two
        // stations.
        QCOMPARE(five(findBy(lines.at(0).toObject().value("periods").toArray(), "period", "09")),
                 QStringLiteral("2/1/1 0.500 0.500"));
        QCOMPARE(five(answer.value("total").toObject()), QStringLiteral("6/3/4 0.500 0.667"));

        // By day, over yesterday and today, ST1 alone.
        reply = api("/api/v1/yield?from=" + yesterday() + "&to=" + today() + "&station=ST1");
        QCOMPARE(reply.status, 200);
        answer = reply.json();
        QCOMPARE(answer.value("by").toString(), QStringLiteral("day"));
        stations = answer.value("stations").toArray();
        QCOMPARE(stations.size(), 1);
        st1 = stations.at(0).toObject();
        QCOMPARE(five(st1), QStringLiteral("4/2/3 0.500 0.750"));
        periods = st1.value("periods").toArray();
        QCOMPARE(periods.size(), 2);
        QCOMPARE(periods.at(0).toObject().value("period").toString(), yesterday());
        QCOMPARE(five(periods.at(0).toObject()), QStringLiteral("1/1/1 1.000 1.000"));
        QCOMPARE(five(periods.at(1).toObject()), QStringLiteral("3/1/2 0.333 0.667"));

        // A day without runs: no stations, yields null.
        answer = api("/api/v1/yield?day=2001-01-01").json();
        QCOMPARE(answer.value("stations").toArray().size(), 0);
        QCOMPARE(five(answer.value("total").toObject()), QStringLiteral("0/0/0 null null"));

        // As CSV: each scope's periods and its whole.
        const Reply csv = api("/api/v1/yield?format=csv&line=L1");
        QCOMPARE(csv.status, 200);
        QVERIFY(csv.body.startsWith("\xEF\xBB\xBFscope,station,line,period,units_tested,"
                                    "units_passed_first,units_passed,first_pass_yield,"
                                    "final_yield\r\n"));
        // Yields are written as plain numbers, 0.5 and 1, not with fixed decimals. In the next row
        // an empty period marks the station's whole.
        QVERIFY(csv.body.contains("\r\nstation,ST1,L1,08,2,1,2,0.5,1\r\n"));
        QVERIFY(csv.body.contains("\r\nstation,ST1,L1,,3,1,2,"));
        // The total comes last with its scope's columns empty, and 4 / 6 is written with all the
        // digits of the double.
        QVERIFY(csv.body.endsWith("\r\ntotal,,,,6,3,4,0.5,0.6666666666666666\r\n"));
    }

    // The failures by test and reason, their shares and the cumulative share; the runs behind
    // one of them, newest first, paged.
    void failuresPareto() {
        Reply reply = api("/api/v1/failures");
        QCOMPARE(reply.status, 200);
        QJsonObject answer = reply.json();
        // Failed runs are counted, not units that failed in the end: U2 at 08:20 and U3 at 09:30
        // on Wifi, and one run at ST2 on the other test. U2's failure stays although it passed
        // later.
        QCOMPARE(answer.value("total_failures").toInt(), 3);
        QJsonArray items = answer.value("items").toArray();
        QCOMPARE(items.size(), 2);
        QJsonObject first = items.at(0).toObject();
        QCOMPARE(first.value("test").toString(), QStringLiteral("Wifi"));
        QCOMPARE(first.value("reason").toString(), QStringLiteral("ng-line"));
        QCOMPARE(first.value("failures").toInt(), 2);
        QCOMPARE(first.value("share").toDouble(), 2.0 / 3);
        QCOMPARE(first.value("cumulative_share").toDouble(), 2.0 / 3);
        const QJsonObject second = items.at(1).toObject();
        QCOMPARE(second.value("test").toString(), kFormulaTest);
        QCOMPARE(second.value("reason").toString(), QStringLiteral("timeout"));
        QCOMPARE(second.value("cumulative_share").toDouble(), 1.0);
        QCOMPARE(answer.value("has_more").toBool(), false);

        // Paged: the shares stay those of all the failures.
        answer = api("/api/v1/failures?page=2&page_size=1").json();
        QCOMPARE(answer.value("page").toInt(), 2);
        QCOMPARE(answer.value("has_more").toBool(), false);
        // Worked out from its page alone, the second item would start again at its own 1/3; 1.0
        // shows that the item on page 1 is included.
        QCOMPARE(
            answer.value("items").toArray().at(0).toObject().value("cumulative_share").toDouble(),
            1.0);
        QCOMPARE(api("/api/v1/failures?page_size=1").json().value("has_more").toBool(), true);
        // Of one station.
        answer = api("/api/v1/failures?station=ST2").json();
        QCOMPARE(answer.value("total_failures").toInt(), 1);

        reply = api("/api/v1/failures/runs?test=Wifi&reason=ng-line");
        QCOMPARE(reply.status, 200);
        items = reply.json().value("items").toArray();
        QCOMPARE(items.size(), 2);
        first = items.at(0).toObject();
        // U3 failed at 09:30 and U2 at 08:20, so U3 comes first. `find` looks a run up by its
        // serial and start time in the records that were loaded.
        QCOMPARE(first.value("run_id").toString(),
                 m_data.find("U3", "09:30")->id.toString(QUuid::WithoutBraces));
        QCOMPARE(first.value("serial").toString(), QStringLiteral("U3"));
        QCOMPARE(first.value("station").toString(), QStringLiteral("ST1"));
        QCOMPARE(first.value("verdict").toString(), QStringLiteral("failed"));
        QCOMPARE(first.value("failing_line").toString(), QStringLiteral("b'[NG]'"));
        QVERIFY(first.value("operator_judgement").isNull());
        QCOMPARE(items.at(1).toObject().value("serial").toString(), QStringLiteral("U2"));
        // The reason may be left out. Both Wifi failures then match, and the second page of one
        // holds the older, U2's.
        answer = api("/api/v1/failures/runs?test=Wifi&page_size=1&page=2").json();
        QCOMPARE(answer.value("items").toArray().size(), 1);
        QCOMPARE(answer.value("items").toArray().at(0).toObject().value("serial").toString(),
                 QStringLiteral("U2"));
        // Test and reason must both match: the timeout belongs to the other test, so Wifi with it
        // finds nothing.
        QCOMPARE(api("/api/v1/failures/runs?test=Wifi&reason=timeout")
                     .json()
                     .value("items")
                     .toArray()
                     .size(),
                 0);
    }

    // A unit's runs across stations and days, oldest first, each with its tests.
    void unitHistory() {
        Reply reply = api("/api/v1/units/U1");
        QCOMPARE(reply.status, 200);
        QJsonObject answer = reply.json();
        QCOMPARE(answer.value("serial").toString(), QStringLiteral("U1"));
        const QJsonArray runs = answer.value("runs").toArray();
        QCOMPARE(runs.size(), 3);
        // The `true` picks yesterday's run. Its 23:00 is the latest time of day but the earliest
        // moment, so this order fails if runs are sorted by the clock alone.
        const QStringList expected{
            m_data.find("U1", "23:00", true)->id.toString(QUuid::WithoutBraces),
            m_data.find("U1", "08:10")->id.toString(QUuid::WithoutBraces),
            m_data.find("U1", "09:40")->id.toString(QUuid::WithoutBraces)};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(runs.at(i).toObject().value("attempt").toInt(), i + 1);
            QCOMPARE(runs.at(i).toObject().value("run_id").toString(), expected.at(i));
        }
        QCOMPARE(runs.at(2).toObject().value("station").toString(), QStringLiteral("ST2"));
        const QJsonArray tests = runs.at(1).toObject().value("tests").toArray();
        QCOMPARE(tests.size(), 2);
        QCOMPARE(tests.at(1).toObject().value("name").toString(), QStringLiteral("Wifi"));
        // Positions count from 0, while attempts count from 1.
        QCOMPARE(tests.at(1).toObject().value("position").toInt(), 1);
        QCOMPARE(tests.at(1).toObject().value("outcome").toString(), QStringLiteral("passed"));

        // Runs 1 and 2 fill the first page, which leaves one. It keeps attempt 3: the numbering
        // covers the unit's whole history and does not restart on a page.
        answer = api("/api/v1/units/U1?page=2&page_size=2").json();
        QCOMPARE(answer.value("runs").toArray().size(), 1);
        QCOMPARE(answer.value("runs").toArray().at(0).toObject().value("attempt").toInt(), 3);
        QCOMPARE(answer.value("has_more").toBool(), false);

        // A serial that needs its encoding, and one never tested.
        reply = api("/api/v1/units/" + enc(kHostile));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json().value("serial").toString(), kHostile);
        reply = api("/api/v1/units/NEVER");
        QCOMPARE(reply.status, 404);
        QVERIFY(reply.json().contains("error"));
    }

    // One run as in the unit's history, and its record byte for byte; unknown, pruned, not a
    // UUID.
    void runAndRecord() {
        // U2's second run, after the failure at 08:20, which is why attempt 2 is expected although
        // the run is asked for by itself.
        const Run* run = m_data.find("U2", "09:05");
        const QString id = run->id.toString(QUuid::WithoutBraces);
        Reply reply = api("/api/v1/runs/" + id);
        QCOMPARE(reply.status, 200);
        const QJsonObject answer = reply.json();
        QCOMPARE(answer.value("serial").toString(), QStringLiteral("U2"));
        QCOMPARE(answer.value("attempt").toInt(), 2);
        QCOMPARE(answer.value("verdict").toString(), QStringLiteral("passed"));
        QCOMPARE(answer.value("kind").toString(), QStringLiteral("full"));
        QCOMPARE(answer.value("tests").toArray().size(), 2);
        QVERIFY(answer.contains("generated_at"));

        reply = api("/api/v1/runs/" + id + "/record");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, run->record);
        QCOMPARE(reply.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(reply.headers.value("content-disposition"),
                 "attachment; filename=\"" + id.toLatin1() + ".json\"");

        // Upper case is the same run.
        QCOMPARE(api("/api/v1/runs/" + id.toUpper()).status, 200);
        // A well-formed id that nothing has heard of is 404; the id below, known but without its
        // run, is 410.
        QCOMPARE(api("/api/v1/runs/" + QUuid::createUuid().toString(QUuid::WithoutBraces)).status,
                 404);
        // An id the line knows whose month was pruned.
        const QUuid pruned = QUuid::createUuid();
        // The id goes into `run_ids` without a row in `runs`, which is how a pruned month looks to
        // the board. The row stays for the rest of the tests; the later count of `runs` does not
        // see it.
        Sql owner(conninfo(m_data.database));
        QCOMPARE(owner.rows(QStringLiteral("INSERT INTO run_ids (run_id, day) VALUES ('%1', "
                                           "'2001-01-15')")
                                .arg(pruned.toString(QUuid::WithoutBraces))
                                .toUtf8()),
                 QStringList());
        QCOMPARE(api("/api/v1/runs/" + pruned.toString(QUuid::WithoutBraces)).status, 410);
        QCOMPARE(api("/api/v1/runs/" + pruned.toString(QUuid::WithoutBraces) + "/record").status,
                 410);
    }

    // A station's page: its last runs newest first and its days; its runs paged; 404 unknown.
    void stationPage() {
        Reply reply = api("/api/v1/stations/ST1");
        QCOMPARE(reply.status, 200);
        QJsonObject answer = reply.json();
        QCOMPARE(answer.value("station").toString(), QStringLiteral("ST1"));
        QCOMPARE(answer.value("line").toString(), QStringLiteral("L1"));
        const QJsonArray runs = answer.value("runs").toArray();
        QStringList order;
        // `started_at` looks like `2026-12-16T09:30:00+00:00`: ten characters of date and the `T`,
        // so five characters from index 11 are `09:30`.
        for (const QJsonValue& run : runs)
            order.append(run.toObject().value("serial").toString() + ' ' +
                         run.toObject().value("started_at").toString().mid(11, 5));
        // The last entry is yesterday's run, so the list is of the station's latest runs whatever
        // their day.
        QCOMPARE(order, (QStringList{"U3 09:30", "U2 09:05", "U2 08:20", "U1 08:10", "U1 23:00"}));
        QVERIFY(!runs.at(0).toObject().contains("test"));
        const QJsonArray days = answer.value("days").toArray();
        QCOMPARE(days.size(), 2);
        QCOMPARE(days.at(0).toObject().value("day").toString(), yesterday());
        QCOMPARE(five(days.at(1).toObject()), QStringLiteral("3/1/2 0.333 0.667"));
        // Four runs against three units, since U2 ran twice.
        QCOMPARE(days.at(1).toObject().value("runs").toInt(), 4);

        answer = api("/api/v1/stations/ST1/runs?page_size=2&page=2").json();
        // Newest first, page 2 of two holds the third and fourth runs: U2 at 08:20, then U1.
        // Yesterday's run remains, hence `has_more`.
        QCOMPARE(answer.value("items").toArray().at(0).toObject().value("serial").toString(),
                 QStringLiteral("U2"));
        QCOMPARE(answer.value("has_more").toBool(), true);
        answer = api("/api/v1/stations/ST1/days?from=" + today() + "&to=" + today()).json();
        QCOMPARE(answer.value("days").toArray().size(), 1);
        // A station with a heartbeat and no runs is known; one without either is not.
        QCOMPARE(api("/api/v1/stations/ST3").status, 200);
        QCOMPARE(api("/api/v1/stations/NOPE").status, 404);
    }

    // CSV: a byte order mark, CRLF, quoting, and formulas defused; the hostile serial as text.
    void csvQuotingAndFormulas() {
        Reply reply = api("/api/v1/stations/ST2/runs?format=csv");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-type"), QByteArray("text/csv; charset=utf-8"));
        QVERIFY(reply.body.startsWith("\xEF\xBB\xBF"
                                      "run_id,station,line,serial,started_at,verdict\r\n"));
        // Skips the three bytes of the byte order mark. Splitting at the line feed leaves the
        // carriage return at the end of each line, which the next check includes.
        const QList<QByteArray> lines = reply.body.mid(3).split('\n');
        QCOMPARE(lines.size(), 1 + 3 + 1); // the header, three runs, the empty end
        // The serial `Q,"1"` holds a comma and quotes, so it is quoted with its quotes doubled:
        // `"Q,""1"""`.
        QVERIFY(lines.at(1).endsWith(",ST2,L1,\"Q,\"\"1\"\"\"," + today().toLatin1() +
                                     "T10:30:00+00:00,passed\r"));
        QVERIFY(lines.at(2).contains(",ST2,L1,<img src=x onerror=alert(1)>," + today().toLatin1()));

        reply = api("/api/v1/failures/runs?format=csv&test=" + enc(kFormulaTest));
        QCOMPARE(reply.status, 200);
        // The apostrophe in front makes a spreadsheet take the name as text. It belongs to CSV
        // alone: the JSON answer gives the test's name unchanged.
        QVERIFY2(reply.body.contains(",failed,'=SUM(A1),timeout,b'[NG]',\r\n"),
                 reply.body.constData());
        reply = api("/api/v1/failures?format=csv");
        QVERIFY(reply.body.endsWith("\r\n'=SUM(A1),timeout,1,0.3333333333333333,1\r\n"));
    }

    // Every bad parameter is a 400 naming it, before the database is asked.
    void badParameters_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("parameter");
        // The right shape but no such date, so a check of the pattern alone would let it through.
        QTest::newRow("bad day") << "/api/v1/yield?day=2026-02-30"
                                 << "day";
        QTest::newRow("day shape") << "/api/v1/failures?day=20261216"
                                   << "day";
        QTest::newRow("from after to") << "/api/v1/yield?from=2026-12-16&to=2026-12-15"
                                       << "to";
        // With both ends counted this is 367 days, more than a leap year.
        QTest::newRow("range too long") << "/api/v1/yield?from=2025-01-01&to=2026-01-02"
                                        << "to";
        // The parameter named is the one to correct: here the missing `to`, and not the `from`
        // that was given.
        QTest::newRow("from alone") << "/api/v1/failures?from=2026-12-16"
                                    << "to";
        QTest::newRow("day and from") << "/api/v1/yield?day=2026-12-16&from=2026-12-16"
                                      << "from";
        QTest::newRow("page 0") << "/api/v1/failures?page=0"
                                << "page";
        QTest::newRow("page not a number") << "/api/v1/units/U1?page=x"
                                           << "page";
        QTest::newRow("page_size 501") << "/api/v1/failures?page_size=501"
                                       << "page_size";
        // Refused and not ignored, so a misspelt filter cannot pass for an answer about
        // everything.
        QTest::newRow("unknown parameter") << "/api/v1/stations?colour=red"
                                           << "colour";
        // Two values would leave open which one the answer is for.
        QTest::newRow("twice") << "/api/v1/yield?line=L1&line=L2"
                               << "line";
        QTest::newRow("text too long") << "/api/v1/yield?station=" + QString(513, 'x') << "station";
        // `%FF` decodes to a single byte that cannot occur in UTF-8.
        QTest::newRow("not UTF-8") << "/api/v1/yield?station=%FF"
                                   << "station";
        // The id is part of the path, not of the query, yet the error names it in the same
        // `parameter` field.
        QTest::newRow("bad run id") << "/api/v1/runs/not-a-uuid"
                                    << "run_id";
        QTest::newRow("bad run id record") << "/api/v1/runs/1234/record"
                                           << "run_id";
        QTest::newRow("no test") << "/api/v1/failures/runs?reason=timeout"
                                 << "test";
        QTest::newRow("bad format") << "/api/v1/yield?format=xml"
                                    << "format";
        // The id is random and so unknown. A 400 here, not a 404, shows that the format is judged
        // before the run is looked up.
        QTest::newRow("not a table")
            << "/api/v1/runs/" + QUuid::createUuid().toString(QUuid::WithoutBraces) + "?format=csv"
            << "format";
    }
    void badParameters() {
        QFETCH(QString, request);
        QFETCH(QString, parameter);
        const Reply reply = api(request);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.json().value("parameter").toString(), parameter);
        QVERIFY(!reply.json().value("error").toString().isEmpty());
        QCOMPARE(reply.headers.value("cache-control"), QByteArray("no-store"));
    }

    // The security headers on pages, API answers, Chart.js and what is not found; API answers
    // are never cached by the browser.
    void securityHeaders_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("page") << "/" << 200 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("page by name")
            << "/index.html" << 200 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("api") << "/api/v1/stations" << 200 << QByteArray("application/json");
        QTest::newRow("api 404") << "/api/v1/nothing" << 404 << QByteArray("application/json");
        QTest::newRow("chart.js") << "/javascript/chart.js/chart.min.js" << 200
                                  << QByteArray("text/javascript; charset=utf-8");
        // Differs from the row before in one capital letter. This name must be served as well, so
        // a link that stays inside the folder is allowed.
        QTest::newRow("chart.js link inside") << "/javascript/chart.js/Chart.min.js" << 200
                                              << QByteArray("text/javascript; charset=utf-8");
        // Outside the API a missing path is answered in plain text; under `/api/` it is JSON with
        // an `error`.
        QTest::newRow("other 404")
            << "/nothing.html" << 404 << QByteArray("text/plain; charset=utf-8");
    }
    void securityHeaders() {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        // Skips the Chart.js rows alone; the other rows still run on a computer without that
        // package.
        if (path.startsWith("/javascript/") &&
            !QFile::exists(QStringLiteral("/usr/share/javascript/chart.js/chart.min.js")))
            QSKIP("Debian's libjs-chart.js is not installed");
        const Reply reply = api(path);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.headers.value("content-type"), type);
        QCOMPARE(reply.headers.value("content-security-policy"), QByteArray(kCsp));
        QCOMPARE(reply.headers.value("x-content-type-options"), QByteArray("nosniff"));
        QCOMPARE(reply.headers.value("referrer-policy"), QByteArray("no-referrer"));
        QCOMPARE(reply.headers.value("x-frame-options"), QByteArray("DENY"));
        // `value` gives an empty array for a header that is not there, so for pages and Chart.js
        // this checks that no `cache-control` is sent.
        QCOMPARE(reply.headers.value("cache-control"),
                 path.startsWith("/api/") ? QByteArray("no-store") : QByteArray());
        if (status == 404 && path.startsWith("/api/"))
            QVERIFY(reply.json().contains("error"));
    }

    // Only regular files inside Chart.js's folder: no way out of it, however spelt.
    void chartJsStaysInItsFolder_data() {
        QTest::addColumn<QByteArray>("target");
        // This row and the next two climb the same way with plain dots, encoded dots and encoded
        // slashes: a check made before the path is decoded would catch the first alone.
        QTest::newRow("dot dot") << QByteArray("/javascript/chart.js/../../../etc/passwd");
        QTest::newRow("encoded") << QByteArray(
            "/javascript/chart.js/%2e%2e/%2e%2e/%2e%2e/etc/passwd");
        QTest::newRow("encoded slash")
            << QByteArray("/javascript/chart.js/..%2f..%2f..%2fetc%2fpasswd");
        // After the folder's prefix the rest is `/etc/passwd`, which some ways of joining paths
        // take as an absolute path.
        QTest::newRow("absolute") << QByteArray("/javascript/chart.js//etc/passwd");
        QTest::newRow("a folder") << QByteArray("/javascript/chart.js/chunks");
        // The file it leads to exists and is served under its plain name; the spelling with a dot
        // is refused all the same.
        QTest::newRow("dot") << QByteArray("/javascript/chart.js/./chart.min.js");
        QTest::newRow("page dot dot") << QByteArray("/../../etc/passwd");
    }
    void chartJsStaysInItsFolder() {
        QFETCH(QByteArray, target);
        const QByteArray answer = raw(m_board.port(), target);
        // Either refusal will do, as some of these targets may be turned down as malformed before
        // a file is looked for.
        QVERIFY2(answer.startsWith("HTTP/1.1 404") || answer.startsWith("HTTP/1.1 400"),
                 answer.left(200).constData());
        // `/etc/passwd` has an entry that starts with `root:`, so this looks for the file's
        // content whatever the status line says.
        QVERIFY(!answer.contains("root:"));
    }

    // The board's role reads and cannot write; its connections say who they are.
    void boardRoleOnlyReads() {
        // Connects as the board's role itself, so the rights are tested in the database and not
        // through what the board happens to ask.
        Sql board(conninfo(m_data.database) + " user=orvane_board");
        QVERIFY2(board.ok(), qPrintable(board.error()));
        QCOMPARE(board.value("SELECT count(*) FROM runs"), QString::number(m_data.runs.size()));
        // Different rights are tried: deleting, inserting, updating, truncating and creating a
        // table. A role could lack one and hold another.
        for (const char* write :
             {"DELETE FROM runs",
              "INSERT INTO refused_files (kind, file, why) VALUES ('rejected', 'x', 'y')",
              "UPDATE station_status SET state = 'idle'", "TRUNCATE collector_status",
              "CREATE TABLE mine (x int)"})
            QVERIFY2(board.value(write).startsWith("ERROR"), write);
        // Makes the board use its database, so that a connection of its is there to be listed
        // below.
        QCOMPARE(api("/api/v1/stations").status, 200);
        Sql owner(conninfo(m_data.database));
        // `DISTINCT` folds several connections into one row. One made under another role would add
        // a second row and fail the comparison.
        QCOMPARE(owner.value("SELECT DISTINCT usename || ' ' || application_name FROM "
                             "pg_stat_activity WHERE application_name = 'orvane-board'"),
                 QStringLiteral("orvane_board orvane-board"));
    }

    // The same question within the moment is answered once; a later one afresh.
    void answersKeptForAMoment() {
        // `generated_at` tells a kept answer from a new one: the same stamp means the database was
        // not asked again.
        const QString first = api("/api/v1/yield?line=L1").json().value("generated_at").toString();
        QCOMPARE(api("/api/v1/yield?line=L1").json().value("generated_at").toString(), first);
        // The same question is repeated while waiting, so this also shows that asking does not
        // prolong a kept answer's life.
        QTRY_VERIFY_WITH_TIMEOUT(
            api("/api/v1/yield?line=L1").json().value("generated_at").toString() != first, 10000);
    }

    // The board on a streaming standby whose replay is paused: the line reads as it was when
    // the data was made, its lag shows and grows, and nothing reads silent or stale for the lag
    // alone; replay resumed, it catches up.
    void standbyLagging() {
        // The folder lies next to the test cluster's own. Being declared first, the standby is
        // destroyed last, after the board and the connection that use it.
        Standby standby(qEnvironmentVariable("ORVANE_PG_CLUSTER") + QStringLiteral("-standby"));
        QString why;
        QVERIFY2(standby.start(&why), qPrintable(why));
        // A connection straight to the standby, to pause and resume its replay and to see how far
        // it has come.
        Sql replica(standby.conninfo(m_data.database));
        QVERIFY2(replica.ok(), qPrintable(replica.error()));
        QCOMPARE(replica.value("SELECT pg_is_in_recovery()"), QStringLiteral("t"));

        // ST1 heard 175 s ago and plant1's folder 55 s ago: fresh when the data was made (the
        // commit of this write, give or take another's in the moment before the pause), past
        // silence (180 s) and staleness (60 s) by now's clock once the standby lags 5 s.
        Sql owner(conninfo(m_data.database));
        // Runs however the test ends, including at a failed check, which returns early. It is
        // declared after `owner`, so that connection still exists when it runs.
        const auto putBack = qScopeGuard([&] {
            owner.rows("UPDATE station_status SET seen_at = now(), state = 'running' "
                       "WHERE station = 'ST1'");
            owner.rows("UPDATE collector_status SET seen_at = now() WHERE host = 'plant1'");
        });
        QCOMPARE(owner.rows("UPDATE station_status SET seen_at = now() - interval '175 seconds' "
                            "WHERE station = 'ST1'"),
                 QStringList());
        QCOMPARE(owner.rows("UPDATE collector_status SET seen_at = now() - interval '55 seconds' "
                            "WHERE host = 'plant1'"),
                 QStringList());
        // The heartbeat moved back must have been replayed before the pause; otherwise the standby
        // would be held at the older rows and the test would measure something else.
        QTRY_COMPARE_WITH_TIMEOUT(replica.value("SELECT seen_at < now() - interval '100 seconds' "
                                                "FROM station_status WHERE station = 'ST1'"),
                                  QStringLiteral("t"), 30000);
        // The function returns void, which comes back as one row with an empty value.
        QCOMPARE(replica.rows("SELECT pg_wal_replay_pause()"), QStringList{QString()});
        // Pausing is only requested by the call above. Until the state reads `paused` a later
        // write could still be replayed.
        QTRY_COMPARE_WITH_TIMEOUT(replica.value("SELECT pg_get_wal_replay_pause_state()"),
                                  QStringLiteral("paused"), 10000);
        // The primary goes on (ST1 heard again, idle): received by the standby, not replayed.
        QCOMPARE(owner.rows("UPDATE station_status SET seen_at = now(), state = 'idle' "
                            "WHERE station = 'ST1'"),
                 QStringList());
        // Received but not replayed is what makes the lag real: the standby holds newer data that
        // its queries cannot see yet.
        QTRY_COMPARE_WITH_TIMEOUT(
            replica.value("SELECT pg_last_wal_receive_lsn() > pg_last_wal_replay_lsn()"),
            QStringLiteral("t"), 10000);

        BoardProcess board;
        board.start(m_data.database, m_folder.path(), {}, standby.folder());
        const auto stations = [&] { return get(m_manager, board.url("/api/v1/stations")).json(); };
        // Searches all lines for the name; an empty object means that it is in none of them.
        const auto station = [](const QJsonObject& answer, const char* name) {
            for (const QJsonValue& line : answer.value("lines").toArray()) {
                const QJsonObject found =
                    findBy(line.toObject().value("stations").toArray(), "station", name);
                if (!found.isEmpty())
                    return found;
            }
            return QJsonObject();
        };
        // Until now's clock is 183 s past ST1's heartbeat.
        QJsonObject answer;
        // Each try stores a new answer and takes both times from it, so the checks below look at
        // the very answer that passed. From 175 seconds the wait is about 8 more, which puts ST1
        // past the 180 of silence by now's clock.
        QTRY_VERIFY_WITH_TIMEOUT(at(station(answer = stations(), "ST1").value("seen_at"))
                                         .secsTo(at(answer.value("generated_at"))) > 183,
                                 60000);
        QCOMPARE(answer.value("standby").toBool(), true);
        const double lag = answer.value("lag_seconds").toDouble();
        QVERIFY2(lag > 5, qPrintable(QString::number(lag)));
        // The lag must be the distance between the two times in the same answer. The 2 ms allow
        // for their rounding to milliseconds.
        QVERIFY(qAbs(at(answer.value("data_as_of")).msecsTo(at(answer.value("generated_at"))) -
                     lag * 1000) < 2);
        const QJsonObject st1 = station(answer, "ST1");
        // `silent` would mean that the heartbeat was judged by now's clock, `idle` that the paused
        // write had been replayed.
        QCOMPARE(st1.value("state").toString(), QStringLiteral("running"));
        QCOMPARE(station(answer, "ST4").value("state").toString(), QStringLiteral("idle"));
        // ST2 has no heartbeat and ST3's came 10 minutes before the data: silent either way.
        QCOMPARE(station(answer, "ST3").value("state").toString(), QStringLiteral("silent"));
        const QJsonArray folders = answer.value("collector").toObject().value("folders").toArray();
        QCOMPARE(folders.at(0).toObject().value("host").toString(), QStringLiteral("plant1"));
        // By now's clock the folder was last seen about 63 seconds ago, past the 60 allowed; at
        // the time of the data it was 55.
        QCOMPARE(folders.at(0).toObject().value("stale").toBool(), false);
        // The second folder was stale before the pause, so the lag does not hide a collector that
        // has really stopped.
        QCOMPARE(folders.at(1).toObject().value("stale").toBool(), true);
        // The lag grows while replay stays paused.
        QTRY_VERIFY_WITH_TIMEOUT(stations().value("lag_seconds").toDouble() > lag + 1, 10000);

        QCOMPARE(replica.rows("SELECT pg_wal_replay_resume()"), QStringList{QString()});
        // `idle` is the state written while replay was paused, so seeing it proves that the
        // held-back write was applied. The answer kept from the last try serves the checks of the
        // lag below.
        QTRY_COMPARE_WITH_TIMEOUT(station(answer = stations(), "ST1").value("state").toString(),
                                  QStringLiteral("idle"), 30000);
        QVERIFY2(answer.value("lag_seconds").toDouble() < 5,
                 qPrintable(answer.value("lag_seconds").toVariant().toString()));
        QCOMPARE(answer.value("lagging").toBool(true), false);
    }

    // The database stops: 503 with the error, the board keeps running; it starts again: the
    // board answers again by itself.
    void databaseStopsAndStartsAgain() {
        // The board must be answering first, so that the 503 below can be put down to the stop.
        QCOMPARE(api("/api/v1/stations").status, 200);
        QVERIFY(cluster("pause"));
        Reply reply;
        // Tries again because an answer kept from before the stop may still be given for a moment.
        // The assignment keeps the last reply for the checks that follow.
        QTRY_COMPARE_WITH_TIMEOUT((reply = api("/api/v1/stations")).status, 503, 30000);
        QVERIFY2(reply.json().value("error").toString().startsWith("database unreachable: "),
                 reply.body.constData());
        QCOMPARE(reply.headers.value("cache-control"), QByteArray("no-store"));
        // The page itself does not need the database, so a browser can still load it during the
        // stop.
        QCOMPARE(api("/").status, 200);
        QVERIFY(cluster("resume"));
        QTRY_COMPARE_WITH_TIMEOUT(api("/api/v1/stations").status, 200, 60000);
        // The process started in `initTestCase` is still the one running, so it found the database
        // again by itself.
        QCOMPARE(m_board.process().state(), QProcess::Running);
        // The log arrives from another process and may come after the answer, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(m_board.log().contains("database reachable again"), 10000);
        QVERIFY(m_board.log().contains("database unreachable: "));
    }
};

// No display is needed, but the application object is: the network manager and the event loop in
// `get` depend on it.
QTEST_GUILESS_MAIN(TestBoard)
#include "tst_board.moc"
