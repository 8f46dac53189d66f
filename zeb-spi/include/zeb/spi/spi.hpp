// The SPI client: connections ordered by a process-wide access lock and
// nesting level, statements with typed parameters, and results that live as
// long as their connection.
//
// Memory: connecting and running statements never change where the caller's
// allocations go (the client switches back to the context that was current
// before each call). What SPI hands out lives in SPI's memory and dies with
// the connection: result rows and SPI strings (in the result's own context),
// and whatever the caller puts into SpiContext::memory(). Copy a value out
// (into a std::string, or into zeb::caller_context()) before closing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

extern "C" {
struct MemoryContextData;
struct SPITupleTable;
struct TupleDescData;
struct HeapTupleData;
}

namespace zeb::spi {

using Datum = std::uintptr_t;
using Oid = unsigned int;

// The SPI error: "code: {code}, description: {description}".
class Error final : public zeb::Error {
public:
    Error(int code, std::string description) : code_(code), description_(std::move(description)) {}
    int code() const noexcept { return code_; }
    const std::string& description() const noexcept { return description_; }
    std::string message() const override;

private:
    int code_;
    std::string description_;
};

// "{context} error, {SPI_result_code_string(code)}"
Error error_from_result_code(int code, std::string_view context);

template <class T>
using SpiResult = zeb::Result<T, Error>;

// ------------------------------------------------------------ parameters

struct Arg {
    std::optional<Datum> value;  // absent: SQL NULL
    Oid type;
};

struct ArgSlice {
    std::size_t count;
    const Oid* types;
    const Datum* values;
    const char* nulls;  // whole array, or null when no parameter is NULL

    struct Unravelled {
        std::size_t count;
        const Oid* types;
        const Datum* values;
        const char* nulls;
    };
    Unravelled unravel() const noexcept { return {count, types, values, nulls}; }
};

class Arguments {
public:
    Arguments() = default;
    Arguments(std::initializer_list<Arg> args);
    static Arguments with_capacity(std::size_t n);
    void reserve(std::size_t n);
    void push(const Arg& a);
    void overwrite(std::initializer_list<Arg> args);
    std::vector<Arg> iter() const;
    ArgSlice slice() const;
    std::size_t size() const noexcept { return types_.size(); }

private:
    std::vector<Oid> types_;
    std::vector<Datum> values_;
    std::vector<char> nulls_;
};

// ------------------------------------------------------------ results

// A NUL-terminated text allocated in SPI's memory (the result's context);
// SPI_pfree on destruction. Drop it before its connection closes.
class SpiString {
public:
    explicit SpiString(char* p) noexcept : p_(p) {}
    SpiString(SpiString&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    SpiString& operator=(SpiString&& o) noexcept;
    SpiString(const SpiString&) = delete;
    SpiString& operator=(const SpiString&) = delete;
    ~SpiString();
    const char* c_str() const noexcept { return p_; }
    std::string_view view() const noexcept { return p_; }

private:
    char* p_;
};

class Tuple {
public:
    Tuple(SPITupleTable* table, std::size_t row) : table_(table), row_(row) {}
    // SPI_getvalue: the text form, absent for SQL NULL.
    SpiResult<std::optional<SpiString>> value(std::size_t column) const;
    // SPI_getbinval: the Datum, absent for SQL NULL.
    SpiResult<std::optional<Datum>> binvalue(std::size_t column) const;

private:
    SPITupleTable* table_;
    std::size_t row_;
};

class Dataset {
public:
    Dataset(SPITupleTable* table, std::uint64_t rows) : table_(table), rows_(rows) {}
    std::uint64_t rows() const noexcept { return rows_; }
    SpiResult<SpiString> column_name(std::size_t column) const;
    SpiResult<SpiString> column_type(std::size_t column) const;
    SpiResult<Oid> column_typeid(std::size_t column) const;
    Tuple tuple(std::size_t row) const;
    SPITupleTable* table() const noexcept { return table_; }

private:
    SPITupleTable* table_;
    std::uint64_t rows_;
};

class Output {
public:
    static SpiResult<Output> from_code(int code, std::string_view context);
    bool is_dataset() const noexcept { return dataset_.has_value(); }
    // Rows processed (both kinds).
    std::uint64_t processed() const noexcept { return processed_; }
    Dataset into_dataset() const;

private:
    Output(std::uint64_t n, std::optional<Dataset> d) : processed_(n), dataset_(d) {}
    std::uint64_t processed_;
    std::optional<Dataset> dataset_;
};

// ------------------------------------------------------------ connections

enum class ConnectOptions : int { None = 0, NonAtomic = 1 };

// The process-wide access lock, held by a connection while it is idle.
class Access {
public:
    // Locks the access lock. A lock held by an idle connection of this same
    // backend is a fault: blocking would never end.
    static Access obtain();
    Access(Access&& o) noexcept : held_(o.held_), epoch_(o.epoch_) { o.held_ = false; }
    Access& operator=(Access&&) = delete;
    Access(const Access&) = delete;
    ~Access();
    void release() noexcept;
    // Takes the lock again (a fault when another connection holds it).
    void relock();
    // Takes the lock again after a statement of this connection. Never
    // raises: any connection opened while the statement ran has closed by
    // now, on every path, so the lock is free.
    void retake_after_statement() noexcept;
    bool held() const noexcept { return held_; }

private:
    Access() = default;
    bool held_ = false;
    // The reset count when taken: a lock from before a transaction's end
    // dropped its connection is no longer this object's to release.
    std::uint64_t epoch_ = 0;
};

class SpiContext;

// Runs statements on an open connection.
class Conn {
public:
    explicit Conn(SpiContext& ctx) : ctx_(&ctx) {}
    SpiResult<Output> execute_with_args(const char* query, const Arguments& args, bool read_only,
                                        long limit) const;
    SpiResult<Output> execute(const char* query, bool read_only, long limit) const;

private:
    SpiContext* ctx_;
};

// An open connection: its nesting level and the held access lock. Closed by
// its destructor, on every path.
class SpiContext {
public:
    // Obtain the access lock and connect; any code but SPI_OK_CONNECT is an
    // error built with the context "connect (SPI_connect_ext)".
    static SpiResult<std::unique_ptr<SpiContext>> connect(ConnectOptions opts);
    ~SpiContext();
    SpiContext(const SpiContext&) = delete;
    SpiContext& operator=(const SpiContext&) = delete;

    Conn conn() { return Conn(*this); }
    std::uint32_t level() const noexcept { return level_; }
    // SPI's procedure context: memory that the server frees when this
    // connection closes.
    MemoryContextData* memory() const noexcept { return spi_memory_; }
    Access& access() noexcept { return access_; }
    // Fault unless this is the most recently opened connection.
    void check_nesting() const;
    // Close now; closing any but the most recently opened connection is a
    // fault. The destructor closes a connection that is still open (without
    // raising: out of order it leaves the connection to the server's
    // transaction clean-up).
    void close();

private:
    friend class StatementScope;
    SpiContext(std::uint32_t level, std::uint64_t id, Access&& a, MemoryContextData* spi_memory)
        : level_(level), id_(id), access_(std::move(a)), spi_memory_(spi_memory) {}
    bool finish(bool raise);
    // Whether a statement (or transaction control) of this connection runs.
    void set_running(bool running) noexcept;
    std::uint32_t level_;
    std::uint64_t id_;
    Access access_;
    MemoryContextData* spi_memory_;
    bool closed_ = false;
};

// Scope of one statement of `ctx` run by code outside this client (a kept
// plan, for example): releases the access lock while the statement runs,
// since code it calls may connect (a trigger), and on leaving takes the lock
// back and makes current again the memory context that was current on
// entering (SPI leaves its own context current after each call).
class StatementScope {
public:
    explicit StatementScope(SpiContext& ctx) noexcept;
    ~StatementScope();
    StatementScope(const StatementScope&) = delete;
    StatementScope& operator=(const StatementScope&) = delete;

private:
    SpiContext& ctx_;
    MemoryContextData* caller_memory_;
};

// How a cursor is opened.
struct CursorOptions {
    // The portal survives the commit of its transaction (a cursor WITH
    // HOLD): at the commit the server reads its remaining rows into the
    // portal's own store. For a set-returning function whose query is read
    // through such a cursor (zeb::SetCall::outlives_transaction), whose
    // remaining values are computed at the commit, after the transaction's
    // other cursors are gone. The cursor must still be closed; an abort of
    // the transaction that opened it drops it, also one held by a commit
    // that then failed.
    bool hold = false;
};

// A cursor over the rows of a query. Its portal belongs to the transaction,
// not to the connection that opened it: a set-returning function opens it
// once and fetches a few rows at each call, each call with a connection of
// its own (see zebx/bindings/srf.hpp).
class Cursor {
public:
    // Opens the query with its parameters (nothing runs yet).
    static SpiResult<Cursor> open(SpiContext& ctx, const char* query, const Arguments& args, bool read_only,
                                  CursorOptions options = {});
    // The next `rows` rows (fewer at the end, none after it): a Dataset that
    // lives as long as `ctx`, which must be the most recent connection.
    SpiResult<Output> fetch(SpiContext& ctx, long rows) const;
    // Closes the portal if it is still open (the transaction closes it
    // otherwise). Needs no connection.
    void close() const;
    const std::string& name() const noexcept { return name_; }

private:
    explicit Cursor(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// The process-wide nesting level (0 when no connection is open).
std::uint32_t nesting_level() noexcept;

// Ends the transaction of a non-atomic connection.
class FinishTransaction {
public:
    virtual ~FinishTransaction() = default;
    virtual void finish_transaction() = 0;
};

class Rollback final : public FinishTransaction {
public:
    void finish_transaction() override;
};

// Transaction control inside a non-atomic connection.
void commit_and_chain();
void start_transaction();

}  // namespace zeb::spi
