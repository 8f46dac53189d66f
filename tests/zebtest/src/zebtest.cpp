// A test-only extension: functions that drive the framework's paths which
// the products cannot reach on demand. Built and installed for the tests
// only; never shipped.
//
// It deliberately has no ZEB_EXTENSION_INIT: its first call in a process
// shows the set-up warnings of a library whose _PG_init never set up error
// handling.
#include "zebx/bindings/pg.hpp"

#include <dlfcn.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "zeb/spi/spi.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/services.hpp"
#include "zebx/bindings/srf.hpp"
#include "zebx/pure/panic.hpp"

extern "C" {
PG_MODULE_MAGIC;
}

namespace {

constexpr const char* kComponent = "zebtest";
using zeb::spi::SpiContext;

std::string text_arg(const zeb::ZebFunctionCallInfo& fc, std::size_t i, const char* prefix) {
    auto t = zeb::get_converted<zeb::TextArgumentDatumConverter>(fc, i);
    if (!t.ok()) zeb::raise_error(kComponent, __LINE__, prefix, t.error());
    if (!t.value()) return {};
    return std::string(t.value()->str);
}

std::unique_ptr<SpiContext> connect(const char* prefix) {
    auto c = SpiContext::connect(zeb::spi::ConnectOptions::None);
    if (!c.ok()) zeb::raise_error(kComponent, __LINE__, prefix, c.error());
    return std::move(c).value();
}

// Owns something with a destructor across the failing call, so a skipped
// destructor would show up in zebtest_dropped().
struct Witness {
    static inline int dropped = 0;
    ~Witness() { ++dropped; }
};

}  // namespace

// Internal faults.
ZEB_PG_FUNCTION(zebtest_panic_text, "zebtest", "zebtest_panic_text: ") {
    zeb::panic(text_arg(fc, 0, "zebtest_panic_text: "));
}

ZEB_PG_FUNCTION(zebtest_panic_nul, "zebtest", "zebtest_panic_nul: ") {
    using namespace std::string_literals;
    zeb::panic("before\0after"s);
}

ZEB_PG_FUNCTION(zebtest_panic_nontext, "zebtest", "zebtest_panic_nontext: ") {
    throw 42;
}

ZEB_PG_FUNCTION(zebtest_panic_std, "zebtest", "zebtest_panic_std: ") {
    std::vector<int> v;
    return static_cast<zeb::RawDatum>(v.at(3));
}

// A fault raised on another thread and carried back to the backend thread.
ZEB_PG_FUNCTION(zebtest_panic_thread, "zebtest", "zebtest_panic_thread: ") {
    std::exception_ptr ep;
    std::thread t([&] {
        try {
            zeb::panic("fault on a worker thread");
        } catch (...) {
            ep = std::current_exception();
        }
    });
    t.join();
    std::rethrow_exception(ep);
}

// Returns the text of an SPI statement's outcome, or reports its error.
ZEB_PG_FUNCTION(zebtest_spi_exec, "zebtest", "zebtest_spi_exec: ") {
    std::string q = text_arg(fc, 0, "zebtest_spi_exec: ");
    Witness w;
    auto ctx = connect("zebtest_spi_exec: ");
    auto out = ctx->conn().execute_with_args(q.c_str(), {}, false, 0);
    if (!out.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_spi_exec: ", out.error());
    std::string r;
    if (out->is_dataset()) {
        auto ds = out->into_dataset();
        r = "dataset rows=" + std::to_string(ds.rows());
        if (ds.rows() > 0) {
            auto v = ds.tuple(0).value(1);
            if (!v.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_spi_exec: ", v.error());
            r += " first=" + (v.value() ? std::string(v.value()->view()) : std::string("NULL"));
        }
    } else {
        r = "dataless processed=" + std::to_string(out->processed());
    }
    return zeb::text_datum(zeb::caller_context(), r);
}

// Reads its text argument while a connection is open, closes the connection,
// then drops the argument: the detoasted copy must not have died with it.
ZEB_PG_FUNCTION(zebtest_arg_after_connect, "zebtest", "zebtest_arg_after_connect: ") {
    auto ctx = connect("zebtest_arg_after_connect: ");
    auto t = zeb::get_converted<zeb::TextArgumentDatumConverter>(fc, 0);
    if (!t.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_arg_after_connect: ", t.error());
    if (!t.value()) return fc.return_null();
    ctx->close();
    std::string r = std::string(t.value()->str) + (t.value()->owner ? " (copied)" : "");
    return zeb::text_datum(zeb::caller_context(), r);
}

// into_dataset on a statement without rows.
ZEB_PG_FUNCTION(zebtest_spi_into_dataset, "zebtest", "zebtest_spi_into_dataset: ") {
    std::string q = text_arg(fc, 0, "zebtest_spi_into_dataset: ");
    auto ctx = connect("zebtest_spi_into_dataset: ");
    auto out = ctx->conn().execute(q.c_str(), false, 0);
    if (!out.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_spi_into_dataset: ", out.error());
    return static_cast<zeb::RawDatum>(out->into_dataset().rows());
}

// The result of a given SPI code, as execute_with_args would see it.
ZEB_PG_FUNCTION(zebtest_output_from_code, "zebtest", "zebtest_output_from_code: ") {
    auto code = zeb::get_converted<zeb::Int4ArgumentDatumConverter>(fc, 0);
    if (!code.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_output_from_code: ", code.error());
    auto out = zeb::spi::Output::from_code(**code, "Conn::execute_with_args (SPI_execute_with_args)");
    if (!out.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_output_from_code: ", out.error());
    return zeb::text_datum(zeb::caller_context(), out->is_dataset() ? "dataset" : "dataless");
}

// Closing the outer connection while an inner one is open.
ZEB_PG_FUNCTION(zebtest_nesting_fault, "zebtest", "zebtest_nesting_fault: ") {
    auto outer = connect("zebtest_nesting_fault: ");
    // What a statement of the outer connection does while it runs: the lock
    // is free and code it calls may connect.
    outer->access().release();
    auto inner = connect("zebtest_nesting_fault: ");
    outer->close();
    return 0;
}

// Connecting while another connection of this backend is idle.
ZEB_PG_FUNCTION(zebtest_double_connect, "zebtest", "zebtest_double_connect: ") {
    auto first = connect("zebtest_double_connect: ");
    auto second = connect("zebtest_double_connect: ");
    return 0;
}

// A connection whose destructor never runs (what an error that skips C++
// frames leaves behind), then an error when asked.
ZEB_PG_FUNCTION(zebtest_leak_connection, "zebtest", "zebtest_leak_connection: ") {
    auto fail = fc.get_n_arg(0);
    connect("zebtest_leak_connection: ").release();
    if (fail.ok() && fail.value() && DatumGetBool(*fail.value()))
        zeb::raise_message(kComponent, __LINE__, "zebtest_leak_connection: failed with a connection left open");
    return 0;
}

// The SPI client's process-wide state, to check it after failures.
ZEB_PG_FUNCTION(zebtest_spi_state, "zebtest", "zebtest_spi_state: ") {
    std::string r = "level=" + std::to_string(zeb::spi::nesting_level());
    // The access lock is free if a connection can be made (and closed).
    auto ctx = connect("zebtest_spi_state: ");
    r += " connected_at=" + std::to_string(ctx->level());
    return zeb::text_datum(zeb::caller_context(), r);
}

// How many Witness objects were destroyed in this backend.
ZEB_PG_FUNCTION(zebtest_dropped, "zebtest", "zebtest_dropped: ") {
    return Int32GetDatum(Witness::dropped);
}

// A server error from a direct function call, through the guard.
ZEB_PG_FUNCTION(zebtest_int4in, "zebtest", "zebtest_int4in: ") {
    std::string s = text_arg(fc, 0, "zebtest_int4in: ");
    Witness w;
    const char* cs = s.c_str();
    return zeb::pg_guard([&] { return DirectFunctionCall1(int4in, CStringGetDatum(cs)); });
}

// Argument access errors.
ZEB_PG_FUNCTION(zebtest_arg_overflow, "zebtest", "zebtest_arg_overflow: ") {
    auto a = fc.get_n_arg(static_cast<std::size_t>(fc.nargs()));
    if (!a.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_arg_overflow: ", a.error());
    return 0;
}

ZEB_PG_FUNCTION(zebtest_int4_convert, "zebtest", "zebtest_int4_convert: ") {
    // Converts an int8 argument's Datum as if it were int4.
    auto d = fc.get_n_arg(0);
    if (!d.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_int4_convert: ", d.error());
    if (!d.value()) return fc.return_null();
    auto v = zeb::Int4ArgumentDatumConverter{}.convert(static_cast<zeb::RawDatum>(DatumGetInt64(*d.value())), fc, 0);
    if (!v.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_int4_convert: ", v.error());
    return Int32GetDatum(v.value());
}

ZEB_PG_FUNCTION(zebtest_text_arg, "zebtest", "zebtest_text_arg: ") {
    auto t = zeb::get_converted<zeb::TextArgumentDatumConverter>(fc, 0);
    if (!t.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_text_arg: ", t.error());
    if (!t.value()) return zeb::text_datum(zeb::caller_context(), "<absent>");
    return zeb::text_datum(zeb::caller_context(), "len=" + std::to_string(t.value()->str.size()) +
                           " copied=" + (t.value()->owner ? "yes" : "no"));
}

// A frame of a strict function with a NULL argument (the executor never
// calls a strict function so; the frame is built here).
ZEB_PG_FUNCTION(zebtest_strict_null_frame, "zebtest", "zebtest_strict_null_frame: ") {
    LOCAL_FCINFO(inner, 1);
    FmgrInfo flinfo;
    std::memset(&flinfo, 0, sizeof flinfo);
    flinfo.fn_strict = true;
    InitFunctionCallInfoData(*inner, &flinfo, 1, InvalidOid, nullptr, nullptr);
    inner->args[0].value = 0;
    inner->args[0].isnull = true;
    auto a = zeb::one_shot(inner, 0);
    if (!a.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_strict_null_frame: ", a.error());
    return zeb::text_datum(zeb::caller_context(), "absent");
}

ZEB_PG_FUNCTION(zebtest_varlena_limit, "zebtest", "zebtest_varlena_limit: ") {
    // Only the size check runs: the payload is never read for sizes above
    // the limit.
    auto n = fc.getarg_bigint(0);
    if (!n.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_varlena_limit: ", n.error());
    std::size_t len = static_cast<std::size_t>(**n);
    static const char kFill[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                                     'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    if (len > sizeof kFill) {
        auto r = zeb::varlena4b_from_slice_pallocated_raw(zeb::caller_context(), std::string_view(kFill, len));
        if (!r.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_varlena_limit: ", r.error());
        return PointerGetDatum(r.value());
    }
    return zeb::text_datum(zeb::caller_context(), std::string_view(kFill, len));
}

ZEB_PG_FUNCTION(zebtest_data_dir, "zebtest", "zebtest_data_dir: ") {
    return zeb::text_datum(zeb::caller_context(), zeb::get_data_dir());
}

ZEB_PG_FUNCTION(zebtest_bgw_connect, "zebtest", "zebtest_bgw_connect: ") {
    std::string name = text_arg(fc, 0, "zebtest_bgw_connect: ");
    zeb::background_worker_initialize_connection(name.c_str(), nullptr, 0);
    return 0;
}

// Server memory from another thread: the allocator interface refuses.
ZEB_PG_FUNCTION(zebtest_alloc_from_thread, "zebtest", "zebtest_alloc_from_thread: ") {
    auto alloc = zeb::MemoryContextAllocator::current();
    std::string r;
    std::thread t([&] {
        auto m = alloc.try_allocate(16, 8);
        r = m.ok() ? "allocated" : m.error().message();
    });
    t.join();
    auto here = alloc.try_allocate(16, 8);
    r += here.ok() ? "; main thread allocated" : "; main thread failed";
    if (here.ok()) alloc.deallocate(here.value(), 16, 8);
    return zeb::text_datum(zeb::caller_context(), r);
}

// A procedure with a non-atomic connection: inserts a row, ends the
// transaction with Rollback, inserts another row and commits (by returning).
ZEB_PG_FUNCTION(zebtest_rollback, "zebtest", "zebtest_rollback: ") {
    auto c = SpiContext::connect(zeb::spi::ConnectOptions::NonAtomic);
    if (!c.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_rollback: ", c.error());
    auto ctx = std::move(c).value();
    auto ins = [&](const char* q) {
        auto out = ctx->conn().execute(q, false, 0);
        if (!out.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_rollback: ", out.error());
    };
    ins("INSERT INTO rollback_target VALUES ('rolled back')");
    zeb::spi::Rollback{}.finish_transaction();
    ins("INSERT INTO rollback_target VALUES ('kept')");
    return 0;
}

// ---------------------------------------------------------------- sets

namespace {

// Per-query states alive in this backend: 0 whenever no query runs.
int g_live_states = 0;

// 1, 2, ..., n; raises at the value `fail_at` (0: never).
class Counting final : public zeb::SetReturningState {
public:
    Counting(std::int32_t n, std::int32_t fail_at) : n_(n), fail_at_(fail_at) { ++g_live_states; }
    ~Counting() override { --g_live_states; }
    std::optional<zeb::RawDatum> next(zeb::SetCall& call) override {
        const auto i = static_cast<std::int64_t>(call.number()) + 1;
        if (i > n_) return std::nullopt;
        if (i == fail_at_) zeb::raise_message(kComponent, __LINE__, "zebtest_count: failed at " + std::to_string(i));
        return Int32GetDatum(static_cast<std::int32_t>(i));
    }

private:
    std::int32_t n_, fail_at_;
};

// The text of column 1 of a query's rows, `batch` fetched per connection.
class QueryRows final : public zeb::SetReturningState {
public:
    QueryRows(std::string query, long batch) : query_(std::move(query)), batch_(batch) { ++g_live_states; }
    ~QueryRows() override { --g_live_states; }
    std::optional<zeb::RawDatum> next(zeb::SetCall& call) override {
        if (buffered_.empty() && !done_) refill(call);
        if (buffered_.empty()) return std::nullopt;
        std::string v = std::move(buffered_.front());
        buffered_.pop_front();
        return zeb::text_datum(zeb::caller_context(), v);
    }
    void close() override {
        if (cursor_) cursor_->close();
    }

private:
    void refill(const zeb::SetCall& call) {
        auto spi = connect("zebtest_rows: ");
        if (!cursor_) {
            const zeb::spi::CursorOptions options{.hold = call.outlives_transaction()};
            auto c = zeb::spi::Cursor::open(*spi, query_.c_str(), {}, true, options);
            if (!c.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_rows: ", c.error());
            cursor_.emplace(std::move(c).value());
        }
        auto out = cursor_->fetch(*spi, batch_);
        if (!out.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_rows: ", out.error());
        auto rows = out->into_dataset();
        for (std::uint64_t r = 0; r < rows.rows(); ++r) {
            zeb::check_for_interrupts();
            auto v = rows.tuple(r).value(1);
            if (!v.ok()) zeb::raise_error(kComponent, __LINE__, "zebtest_rows: ", v.error());
            buffered_.push_back(v.value() ? std::string(v.value()->view()) : std::string("NULL"));
        }
        done_ = rows.rows() < static_cast<std::uint64_t>(batch_);
    }

    std::string query_;
    long batch_;
    std::optional<zeb::spi::Cursor> cursor_;
    std::deque<std::string> buffered_;
    bool done_ = false;
};

std::int32_t int4_arg(const zeb::ZebFunctionCallInfo& fc, std::size_t i, const char* prefix) {
    auto v = zeb::get_converted<zeb::Int4ArgumentDatumConverter>(fc, i);
    if (!v.ok()) zeb::raise_error(kComponent, __LINE__, prefix, v.error());
    return v.value() ? *v.value() : 0;
}

}  // namespace

ZEB_PG_FUNCTION(zebtest_count, "zebtest", "zebtest_count: ") {
    return zeb::value_per_call(fc, [&](zeb::SetCall&) {
        return std::make_unique<Counting>(int4_arg(fc, 0, "zebtest_count: "), int4_arg(fc, 1, "zebtest_count: "));
    });
}

ZEB_PG_FUNCTION(zebtest_rows, "zebtest", "zebtest_rows: ") {
    return zeb::value_per_call(fc, [&](zeb::SetCall&) {
        const std::int32_t batch = int4_arg(fc, 1, "zebtest_rows: ");
        if (batch <= 0) zeb::raise_message(kComponent, __LINE__, "zebtest_rows: the batch must be positive");
        return std::make_unique<QueryRows>(text_arg(fc, 0, "zebtest_rows: "), batch);
    });
}

ZEB_PG_FUNCTION(zebtest_live_states, "zebtest", "zebtest_live_states: ") { return Int32GetDatum(g_live_states); }
// What the host server does to have a backtrace written: look up the export
// zeb_generate_backtrace in this library (not in whichever library was
// loaded first) and call it with a SQLSTATE, given here as its five
// characters.
ZEB_PG_FUNCTION(zebtest_host_backtrace, "zebtest", "zebtest_host_backtrace: ") {
    const std::string code = text_arg(fc, 0, "zebtest_host_backtrace: ");
    if (code.size() != 5) zeb::raise_message(kComponent, __LINE__, "zebtest_host_backtrace: five characters expected");
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&zebtest_host_backtrace), &self) == 0) zeb::panic("dladdr failed");
    void* lib = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) zeb::panic("this library is not loaded");
    auto fn = reinterpret_cast<void (*)(int32_t)>(dlsym(lib, "zeb_generate_backtrace"));
    dlclose(lib);
    if (fn == nullptr) zeb::panic("zeb_generate_backtrace is not exported");
    fn(MAKE_SQLSTATE(code[0], code[1], code[2], code[3], code[4]));
    return fc.return_null();
}
