// The knowledge store's small SQLite access layer: opening with the connection settings, the named-migration
// runner, write transactions, statements with positional arguments and the metadata table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace kestrova::knowledge_db {

using Null = std::monostate;
using Value = std::variant<Null, std::string, std::int64_t, double>;

Value nullableText(std::optional<std::string> value);
Value nullableInteger(std::optional<std::int64_t> value);

// Creates the file 0600 when missing (SQLite gives the -wal and -shm files the database file's mode), opens it,
// and sets the busy timeout, foreign keys and the WAL journal, in that order.
std::unique_ptr<SQLite::Database> open(const std::filesystem::path& file, int busyTimeoutMilliseconds);

struct Migration {
    std::string identifier;
    std::function<void(SQLite::Database&)> apply;
};
// Applies each migration the bookkeeping table lacks, in order, each in its own IMMEDIATE transaction that also
// checks foreign keys and records the identifier. A second connection migrating at the same time waits for the
// first and then finds the work done.
void migrate(SQLite::Database& database, const std::string& bookkeepingTable, const std::vector<Migration>& migrations);

// Runs body in one IMMEDIATE transaction, committed when it returns and rolled back when it throws.
void inWriteTransaction(SQLite::Database& database, const std::function<void()>& body);
// Runs body in one read transaction, so its reads see one snapshot.
void inReadTransaction(SQLite::Database& database, const std::function<void()>& body);

// Executes a statement with positional arguments; returns the number of changed rows.
int execute(SQLite::Database& database, std::string_view sql, std::initializer_list<Value> arguments = {});
// Runs a query and calls `row` for each row.
void query(SQLite::Database& database, std::string_view sql, std::initializer_list<Value> arguments,
           const std::function<void(SQLite::Statement&)>& row);
// The first column of the first row as an integer; none without a row or with NULL.
std::optional<std::int64_t> integerValue(SQLite::Database& database, std::string_view sql,
                                         std::initializer_list<Value> arguments = {});

// The statements of one connection, each prepared on its first use and kept for the next: what a store runs for
// every dictation need not be compiled again each time. A statement is handed out ready, unbound, and reset after
// its use, so none holds the database when idle. Destroy it before the connection; use it only where the connection
// is used (under the store's lock).
class StatementCache {
public:
    explicit StatementCache(SQLite::Database& database) : database_(database) {}
    SQLite::Database& database() const { return database_; }
    // Executes `sql` as execute() above does, with the kept statement.
    int execute(std::string_view sql, std::initializer_list<Value> arguments = {});
    // Runs `sql` as query() above does, with the kept statement.
    void query(std::string_view sql, std::initializer_list<Value> arguments,
               const std::function<void(SQLite::Statement&)>& row);

private:
    SQLite::Statement& prepared(std::string_view sql);

    SQLite::Database& database_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

std::optional<std::string> optionalText(SQLite::Statement& row, const char* column);
std::optional<std::int64_t> optionalInteger(SQLite::Statement& row, const char* column);
std::optional<double> optionalDouble(SQLite::Statement& row, const char* column);

std::optional<std::string> metadataValue(SQLite::Database& database, std::string_view key);
std::optional<std::string> metadataValue(StatementCache& statements, std::string_view key);
void setMetadataValue(SQLite::Database& database, std::string_view key, std::string_view value);

// A UUID text of any letter case in its canonical upper-case form; none when it is no UUID.
std::optional<std::string> canonicalUUID(std::string_view text);
// A decimal integer with an optional sign and nothing else; none when it does not parse or overflows.
std::optional<std::int64_t> parseDecimal(std::string_view text);

} // namespace kestrova::knowledge_db
