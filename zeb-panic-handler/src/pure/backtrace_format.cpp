/*
 * Turns a captured backtrace and the fault's origin into a JSON document, pretty printed with
 * two-space indents. The document holds an origin object with file and line, then a backtrace
 * object with one entry per frame in the order captured. Every optional field becomes null when it
 * is empty.
 */
#include "zeb/panic/backtrace_format.hpp"

#include "zebx/pure/json.hpp"

namespace zeb::backtrace {
namespace {

using json::Number;
using json::Value;

Value number(std::uint64_t v) { return Value(Number::pos_int(v)); }

template <class T>
Value number_or_null(const std::optional<T>& v) {
    return v ? number(*v) : Value();
}

Value text_or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Symbol names are written as arrays of byte values rather than as text, so any byte survives; for
// example, the name "f\x01" becomes [102, 1].
Value bytes_or_null(const std::optional<std::string>& s) {
    if (!s) return Value();
    Value::Array bytes;
    bytes.reserve(s->size());
    for (unsigned char c : *s) bytes.push_back(number(c));
    return Value(std::move(bytes));
}

Value symbol_value(const BacktraceSymbol& s) {
    return Value(Value::Object{
        {"name", bytes_or_null(s.name)},
        {"addr", number_or_null(s.addr)},
        {"filename", text_or_null(s.filename)},
        {"lineno", number_or_null(s.lineno)},
        {"colno", number_or_null(s.colno)},
    });
}

Value frame_value(const BacktraceFrame& f) {
    Value symbols;
    // A frame with no resolved symbols writes null for symbols, not an empty array.
    if (f.symbols) {
        Value::Array list;
        for (const BacktraceSymbol& s : *f.symbols) list.push_back(symbol_value(s));
        symbols = Value(std::move(list));
    }
    return Value(Value::Object{
        {"ip", number(f.ip)},
        {"symbol_address", number(f.symbol_address)},
        {"module_base_address", number_or_null(f.module_base_address)},
        {"symbols", std::move(symbols)},
    });
}

// With no origin, the whole origin field is null.
Value origin_value(const std::optional<PanicOrigin>& o) {
    if (!o) return Value();
    return Value(Value::Object{{"file", Value(o->file)}, {"line", number(o->line)}});
}

}  // namespace

std::string backtrace_document(const ZebBacktrace& bt, const std::optional<PanicOrigin>& origin) {
    Value::Array frames;
    frames.reserve(bt.frames.size());
    for (const BacktraceFrame& f : bt.frames) frames.push_back(frame_value(f));
    Value doc(Value::Object{
        {"origin", origin_value(origin)},
        {"backtrace", Value(Value::Object{{"frames", Value(std::move(frames))}})},
    });
    return json::to_pretty_string(doc, 2);
}

}  // namespace zeb::backtrace
