// Claims in the PostgreSQL database the nodes share. Every node reads the
// same changes log, so every node sees every new instance; the one whose
// INSERT creates the row filters it. A row left "claimed" past its lease
// belongs to a node that died mid-way: the same statement lets the next
// asker take it over, so a dead node loses nothing. The derived instance's
// UIDs depend only on the source and the parameters, so a takeover that
// races a slow (not dead) node stores the same instance twice, which
// Orthanc answers with AlreadyStored: filtered more than once at worst,
// stored exactly once.
#include <libpq-fe.h>

#include "plugin.h"

namespace quellmark_orthanc {

namespace {

// Owns one result.
class Result {
public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return result_; }
    bool Ok() const {
        const ExecStatusType s = PQresultStatus(result_);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }

private:
    PGresult* result_;
};

std::string Message(PGconn* connection) {
    std::string text = PQerrorMessage(connection);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& ch : text)
        if (ch == '\n') ch = ' ';
    return text;
}

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS quellmark_claims ("
    "  instance_id text PRIMARY KEY,"
    "  node text NOT NULL,"
    "  state text NOT NULL CHECK (state IN ('claimed', 'done', 'failed')),"
    "  lease_until timestamptz NOT NULL,"
    "  attempts integer NOT NULL DEFAULT 1,"
    "  detail text,"
    "  updated timestamptz NOT NULL DEFAULT now())";

// The derived instances the nodes are about to store, each written before
// its upload: every node reads every instance from the changes log, and the
// one that did not store it can pass over another node's derived instance
// in its claim statement instead of reading the instance from the index.
const char kDerivedSchema[] =
    "CREATE TABLE IF NOT EXISTS quellmark_derived ("
    "  instance_id text PRIMARY KEY,"
    "  source text NOT NULL,"
    "  node text NOT NULL,"
    "  created timestamptz NOT NULL DEFAULT now())";

}  // namespace

ClaimStore::~ClaimStore() {
    if (connection_) PQfinish(connection_);
}

bool ClaimStore::Open(const ClaimDatabase& database, const std::string& node, std::string* error) {
    node_ = node;
    leaseSeconds_ = database.leaseSeconds;
    const std::string port = std::to_string(database.port);
    // Keyword arrays, not a connection string: nothing in a value (a password
    // with spaces or quotes) can change the meaning of another.
    const char* keys[] = {
        "host", "port", "dbname", "user", "password", "connect_timeout", "application_name",
        nullptr};
    const char* values[] = {database.host.c_str(),
                            port.c_str(),
                            database.database.c_str(),
                            database.user.empty() ? nullptr : database.user.c_str(),
                            database.password.empty() ? nullptr : database.password.c_str(),
                            "10",
                            "quellmark-orthanc",
                            nullptr};
    connection_ = PQconnectdbParams(keys, values, 0);
    if (!connection_ || PQstatus(connection_) != CONNECTION_OK) {
        *error = "cannot connect to PostgreSQL at " + database.host + ":" + port + ", database " +
                 database.database + ": " + (connection_ ? Message(connection_) : "out of memory");
        return false;
    }
    // Two nodes starting together would race on CREATE TABLE IF NOT EXISTS;
    // a transaction-scoped advisory lock puts them one after the other.
    Result begin(PQexec(connection_, "BEGIN"));
    Result lock(PQexec(connection_, "SELECT pg_advisory_xact_lock(7734115021)"));
    Result create(PQexec(connection_, kSchema));
    Result derived(PQexec(connection_, kDerivedSchema));
    const bool ok = begin.Ok() && lock.Ok() && create.Ok() && derived.Ok();
    if (!ok) *error = "cannot create the claims table: " + Message(connection_);
    Result end(PQexec(connection_, ok ? "COMMIT" : "ROLLBACK"));
    return ok && end.Ok();
}

bool ClaimStore::Ready(std::string* error) {
    if (!connection_) {
        *error = "no claims database";
        return false;
    }
    if (PQstatus(connection_) == CONNECTION_OK) return true;
    PQreset(connection_);
    if (PQstatus(connection_) == CONNECTION_OK) return true;
    *error = "claims database unreachable: " + Message(connection_);
    return false;
}

ClaimStore::Outcome ClaimStore::Claim(const std::string& instance, std::string* error) {
    if (!Ready(error)) return Outcome::kError;
    const std::string lease = std::to_string(leaseSeconds_);
    const char* params[] = {instance.c_str(), node_.c_str(), lease.c_str()};
    // One statement for all three answers: a derived instance a node stored
    // gets no claim row; otherwise the first node to insert the row, or the
    // one taking over a lapsed lease, gets it back.
    Result result(PQexecParams(
        connection_,
        "WITH derived AS (SELECT 1 FROM quellmark_derived WHERE instance_id = $1),"
        " claimed AS ("
        "  INSERT INTO quellmark_claims (instance_id, node, state, lease_until)"
        "  SELECT $1, $2, 'claimed', now() + make_interval(secs => $3::integer)"
        "   WHERE NOT EXISTS (SELECT 1 FROM derived)"
        "  ON CONFLICT (instance_id) DO UPDATE"
        "   SET node = EXCLUDED.node, lease_until = EXCLUDED.lease_until,"
        "       attempts = quellmark_claims.attempts + 1, updated = now()"
        "   WHERE quellmark_claims.state = 'claimed'"
        "     AND (quellmark_claims.node = EXCLUDED.node OR quellmark_claims.lease_until < now())"
        "  RETURNING 1)"
        " SELECT EXISTS (SELECT 1 FROM claimed), EXISTS (SELECT 1 FROM derived)",
        3, nullptr, params, nullptr, nullptr, 0));
    if (!result.Ok() || PQntuples(result.get()) != 1) {
        *error = "claim failed: " + Message(connection_);
        return Outcome::kError;
    }
    if (PQgetvalue(result.get(), 0, 0)[0] == 't') return Outcome::kMine;
    return PQgetvalue(result.get(), 0, 1)[0] == 't' ? Outcome::kDerived : Outcome::kTaken;
}

bool ClaimStore::Derived(const std::string& derived, const std::string& source,
                         std::string* error) {
    if (!Ready(error)) return false;
    const char* params[] = {derived.c_str(), source.c_str(), node_.c_str()};
    Result result(PQexecParams(connection_,
                               "INSERT INTO quellmark_derived (instance_id, source, node)"
                               " VALUES ($1, $2, $3) ON CONFLICT (instance_id) DO NOTHING",
                               3, nullptr, params, nullptr, nullptr, 0));
    if (!result.Ok()) {
        *error = "cannot record the derived instance: " + Message(connection_);
        return false;
    }
    return true;
}

bool ClaimStore::Finish(const std::vector<Ending>& endings, std::string* error) {
    if (endings.empty()) return true;
    if (!Ready(error)) return false;
    // The whole batch as one bound JSON value, one statement, one
    // transaction. Text PostgreSQL would refuse (a NUL, invalid UTF-8) is
    // replaced: the detail is for people to read.
    nlohmann::json rows = nlohmann::json::array();
    for (const Ending& e : endings) {
        std::string detail = e.detail;
        for (char& ch : detail)
            if (ch == '\0') ch = ' ';
        rows.push_back({{"instance_id", e.instance}, {"state", e.state}, {"detail", detail}});
    }
    const std::string text = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const char* params[] = {text.c_str(), node_.c_str()};
    Result result(PQexecParams(
        connection_,
        "UPDATE quellmark_claims AS c SET state = v.state, detail = v.detail, updated = now()"
        " FROM jsonb_to_recordset($1::jsonb) AS v(instance_id text, state text, detail text)"
        " WHERE c.instance_id = v.instance_id AND c.node = $2 AND c.state = 'claimed'"
        "   AND v.state IN ('done', 'failed')",
        2, nullptr, params, nullptr, nullptr, 0));
    if (!result.Ok()) {
        *error = "cannot record the claims' end: " + Message(connection_);
        return false;
    }
    return true;
}

bool ClaimStore::Abandoned(std::vector<std::string>* instances, std::string* error) {
    instances->clear();
    if (!Ready(error)) return false;
    const char* params[] = {node_.c_str()};
    Result result(PQexecParams(connection_,
                               "SELECT instance_id FROM quellmark_claims WHERE state = 'claimed'"
                               " AND (node = $1 OR lease_until < now()) ORDER BY updated LIMIT 100",
                               1, nullptr, params, nullptr, nullptr, 0));
    if (!result.Ok()) {
        *error = "cannot list abandoned claims: " + Message(connection_);
        return false;
    }
    for (int i = 0; i < PQntuples(result.get()); ++i)
        instances->push_back(PQgetvalue(result.get(), i, 0));
    return true;
}

}  // namespace quellmark_orthanc
