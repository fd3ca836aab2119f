/*
 * Wraps SQLite for the code that stores knowledge: opening the file, migrating its schema, running
 * statements in transactions, and reading typed values. A connection comes from open, is brought
 * up to date by migrate, and is then used either through the free functions, which compile their
 * SQL on each call, or through StatementCache, which keeps compiled statements. Both routes share
 * the same binding and stepping helpers. Failures reported by SQLite travel as exceptions, and the
 * transaction helpers rely on that to roll back.
 */
#include "KestrovaCore/Learning/Internal/KnowledgeDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <SQLiteCpp/Transaction.h>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova::knowledge_db {

namespace {

// SQLite numbers its parameters from 1, so the arguments must come in the order of the question
// marks. A parameter left without an argument reads as NULL.
void bindAll(SQLite::Statement& statement, std::initializer_list<Value> arguments) {
    int index = 1;
    for (const Value& argument : arguments) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, Null>) {
                    statement.bind(index);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    statement.bind(index, static_cast<int64_t>(value));
                } else {
                    statement.bind(index, value);
                }
            },
            argument);
        ++index;
    }
}

// The database file is private from its creation; an older, wider file is narrowed.
void preparePrivateFile(const std::filesystem::path& file) {
    // The mode applies only when this call creates the file, hence the check of an existing one
    // below. O_NOFOLLOW makes the call fail if the path's last part is a symbolic link. A new file
    // is empty, which SQLite accepts as an empty database.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
    }
    struct stat status {};
    // A file with mode 0644 gives 0044 here and is narrowed, while 0600 gives 0 and is left alone.
    // Working on the descriptor makes sure that the file changed is the file examined.
    if (::fstat(fd, &status) == 0 && (status.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
}

} // namespace

Value nullableText(std::optional<std::string> value) {
    if (!value) return Null{};
    return std::move(*value);
}

Value nullableInteger(std::optional<std::int64_t> value) {
    if (!value) return Null{};
    return *value;
}

// The file must be prepared before SQLite opens it, since SQLite would create a missing one with
// its own, wider default mode. The WAL files beside it take their permissions from the database
// file.
std::unique_ptr<SQLite::Database> open(const std::filesystem::path& file, int busyTimeoutMilliseconds) {
    preparePrivateFile(file);
    auto database = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Before WAL: switching the journal takes a lock that another connection may hold.
    database->setBusyTimeout(busyTimeoutMilliseconds);
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it is made
    // at every opening, before any work starts.
    database->exec("PRAGMA foreign_keys = ON");
    database->exec("PRAGMA journal_mode = WAL");
    return database;
}

// Applies the migrations in the order given, each in a transaction of its own. If one throws,
// those before it stay recorded and the next run resumes at the one that failed. A recorded
// identifier must not be renamed, or its migration would run again.
void migrate(SQLite::Database& database, const std::string& bookkeepingTable,
             const std::vector<Migration>& migrations) {
    inWriteTransaction(database, [&] {
        execute(database, "CREATE TABLE IF NOT EXISTS " + bookkeepingTable + " (identifier TEXT NOT NULL PRIMARY KEY)");
    });
    for (const Migration& migration : migrations) {
        inWriteTransaction(database, [&] {
            // Asked under the write lock: if another connection is migrating the same file, this
            // one waits, then finds the finished migration recorded and skips it.
            const auto applied = integerValue(
                database, "SELECT COUNT(*) FROM " + bookkeepingTable + " WHERE identifier = ?", {migration.identifier});
            if (applied.value_or(0) > 0) return;
            migration.apply(database);
            bool violation = false;
            query(database, "PRAGMA foreign_key_check", {}, [&](SQLite::Statement&) { violation = true; });
            if (violation) throw SQLite::Exception("foreign key violation after migration " + migration.identifier);
            execute(database, "INSERT INTO " + bookkeepingTable + " (identifier) VALUES (?)", {migration.identifier});
        });
    }
}

// Takes the write lock at the start, where the busy timeout applies; a transaction that reads
// first and writes later can fail at once when another connection has written in between. If the
// body throws, commit is not reached and the destructor rolls back. Calls can't be nested, as
// SQLite refuses a BEGIN inside a transaction.
void inWriteTransaction(SQLite::Database& database, const std::function<void()>& body) {
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    body();
    transaction.commit();
}

// Keeps the reads of one body on a single snapshot, so a write by another connection between two
// queries doesn't show in the second.
void inReadTransaction(SQLite::Database& database, const std::function<void()>& body) {
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::DEFERRED);
    body();
    transaction.commit();
}

namespace {

int executeWith(SQLite::Statement& statement, std::initializer_list<Value> arguments) {
    bindAll(statement, arguments);
    return statement.exec();
}

void queryWith(SQLite::Statement& statement, std::initializer_list<Value> arguments,
               const std::function<void(SQLite::Statement&)>& row) {
    bindAll(statement, arguments);
    while (statement.executeStep()) row(statement);
}

// Resets a kept statement and clears its arguments when its use ends, a failed one too.
struct ResetAfterUse {
    SQLite::Statement& statement;
    ~ResetAfterUse() {
        // A reset repeats the error of a failed step. tryReset returns it as a code, where reset
        // would throw from a destructor, perhaps during unwinding, and end the program. Until it
        // is reset, a statement stopped midway accepts no new arguments.
        statement.tryReset();
        statement.clearBindings();
    }
};

} // namespace

// Returns the number of rows changed. It is for statements without result rows: SQLiteCpp's exec
// throws when it gets one, so those go through query.
int execute(SQLite::Database& database, std::string_view sql, std::initializer_list<Value> arguments) {
    SQLite::Statement statement(database, std::string(sql));
    return executeWith(statement, arguments);
}

void query(SQLite::Database& database, std::string_view sql, std::initializer_list<Value> arguments,
           const std::function<void(SQLite::Statement&)>& row) {
    SQLite::Statement statement(database, std::string(sql));
    queryWith(statement, arguments, row);
}

// The exact SQL text is the key, so values belong in the arguments; writing them into the text
// would add a statement for each value. The map holds pointers, which keeps a returned reference
// good while more statements are added.
SQLite::Statement& StatementCache::prepared(std::string_view sql) {
    auto found = statements_.find(std::string(sql));
    if (found == statements_.end()) {
        found = statements_.emplace(std::string(sql), std::make_unique<SQLite::Statement>(database_, std::string(sql)))
                    .first;
    }
    return *found->second;
}

int StatementCache::execute(std::string_view sql, std::initializer_list<Value> arguments) {
    SQLite::Statement& statement = prepared(sql);
    const ResetAfterUse reset{statement};
    return executeWith(statement, arguments);
}

// The row callback must not run the same SQL through this cache, since it would be handed the very
// statement being stepped here.
void StatementCache::query(std::string_view sql, std::initializer_list<Value> arguments,
                           const std::function<void(SQLite::Statement&)>& row) {
    SQLite::Statement& statement = prepared(sql);
    const ResetAfterUse reset{statement};
    queryWith(statement, arguments, row);
}

// No row and a NULL in the first column give the same answer, none. Further rows are not read.
std::optional<std::int64_t> integerValue(SQLite::Database& database, std::string_view sql,
                                         std::initializer_list<Value> arguments) {
    SQLite::Statement statement(database, std::string(sql));
    bindAll(statement, arguments);
    if (!statement.executeStep() || statement.getColumn(0).isNull()) return std::nullopt;
    return statement.getColumn(0).getInt64();
}

// Only NULL gives none, and an empty string stays an empty string. A column name that the result
// doesn't have throws.
std::optional<std::string> optionalText(SQLite::Statement& row, const char* column) {
    const SQLite::Column value = row.getColumn(column);
    if (value.isNull()) return std::nullopt;
    return value.getString();
}

std::optional<std::int64_t> optionalInteger(SQLite::Statement& row, const char* column) {
    const SQLite::Column value = row.getColumn(column);
    if (value.isNull()) return std::nullopt;
    return value.getInt64();
}

std::optional<double> optionalDouble(SQLite::Statement& row, const char* column) {
    const SQLite::Column value = row.getColumn(column);
    if (value.isNull()) return std::nullopt;
    return value.getDouble();
}

namespace {

constexpr std::string_view metadataValueQuery = "SELECT value FROM metadata WHERE key = ?";

// The first row's value, as metadataValue answers.
std::function<void(SQLite::Statement&)> firstValueInto(std::optional<std::string>& result) {
    return [&result](SQLite::Statement& row) {
        if (!result) result = row.getColumn(0).getString();
    };
}

} // namespace

std::optional<std::string> metadataValue(SQLite::Database& database, std::string_view key) {
    std::optional<std::string> result;
    query(database, metadataValueQuery, {std::string(key)}, firstValueInto(result));
    return result;
}

std::optional<std::string> metadataValue(StatementCache& statements, std::string_view key) {
    std::optional<std::string> result;
    statements.query(metadataValueQuery, {std::string(key)}, firstValueInto(result));
    return result;
}

// Inserts the key or overwrites its value in one statement. ON CONFLICT(key) needs a unique or
// primary key on that column, otherwise SQLite rejects the statement.
void setMetadataValue(SQLite::Database& database, std::string_view key, std::string_view value) {
    execute(database,
            "INSERT INTO metadata (key, value) VALUES (?, ?)\nON CONFLICT(key) DO UPDATE SET value = excluded.value",
            {std::string(key), std::string(value)});
}

// Accepts 36 characters with hyphens at the four fixed places and hexadecimal digits elsewhere,
// and raises a to f to capitals, so two spellings of one identifier compare equal as plain
// strings. Braces, or a form without hyphens, give none.
std::optional<std::string> canonicalUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string result(text);
    for (std::size_t index = 0; index < result.size(); ++index) {
        const char c = result[index];
        if (index == 8 || index == 13 || index == 18 || index == 23) {
            if (c != '-') return std::nullopt;
            continue;
        }
        if (c >= '0' && c <= '9') continue;
        if (c >= 'a' && c <= 'f') {
            result[index] = static_cast<char>(c - 'a' + 'A');
            continue;
        }
        if (c >= 'A' && c <= 'F') continue;
        return std::nullopt;
    }
    return result;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Allows a single sign. Without this check "+-5" would lose its plus and be read as -5.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::string digits;
    digits.reserve(text.size() + 1);
    // from_chars knows a minus but no plus, so only the minus is put back. Parsing it together
    // with the digits lets the smallest value, -9223372036854775808, through, although its digits
    // alone would overflow.
    if (negative) digits.push_back('-');
    digits.append(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be used up: "12x" stops at the x and gives none, as does a number
    // outside 64 bits.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace kestrova::knowledge_db
