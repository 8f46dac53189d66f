// JSON reading and writing for the classifier: documents stored in the model
// catalogue, submitted model descriptions and observations.
//
// Writing is compact (no whitespace), doubles are written in the shortest
// form that reads back to the same value (always with a fraction or an
// exponent), non-finite doubles as null.
//
// Reading reports errors with fixed texts followed by " at line L column C"
// (the position at which reading stopped). The detailed reader lives in
// json_reader.hpp; this header offers the values and the common entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

namespace zeb::json {

// An error of the JSON reader or writer. Errors found while reading the text
// carry the line (from 1) and column at which reading stopped; errors found
// afterwards, while converting an already read value into a type, carry none
// (line 0).
class JsonError final : public zeb::Error {
public:
    JsonError(std::string text, std::size_t line, std::size_t column)
        : text_(std::move(text)), line_(line), column_(column) {}
    // An error without position.
    explicit JsonError(std::string text) : text_(std::move(text)) {}

    // The text, then " at line {line} column {column}" when positioned.
    std::string message() const override;
    // Text that is not the JSON expected, as the server's json input says
    // (22P02, invalid_text_representation); 54001 (statement_too_complex, as
    // the server's own parser) for nesting beyond the reader's limit; 54000
    // (program_limit_exceeded) for a document beyond a value limit.
    int sqlstate() const noexcept override;
    // What a few errors add for the user: the facts and the fix.
    std::string detail() const override { return detail_; }
    std::string hint() const override { return hint_; }
    JsonError&& with_explanation(std::string detail, std::string hint) && {
        detail_ = std::move(detail);
        hint_ = std::move(hint);
        return std::move(*this);
    }
    const std::string& text() const noexcept { return text_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    bool has_position() const noexcept { return line_ != 0; }

private:
    std::string text_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::string detail_;
    std::string hint_;
};

template <class T>
using JsonResult = zeb::Result<T, JsonError>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number as read: a non-negative integer that fits 64 bits unsigned, a
// negative integer that fits 64 bits signed, or else a double ("-0" is the
// double -0.0; integers beyond 64 bits are doubles).
class Number {
public:
    enum class Type : std::uint8_t { PosInt, NegInt, Float };

    Number() : type_(Type::PosInt), u_(0) {}
    static Number pos_int(std::uint64_t v) { Number n; n.type_ = Type::PosInt; n.u_ = v; return n; }
    static Number neg_int(std::int64_t v) { Number n; n.type_ = Type::NegInt; n.i_ = v; return n; }
    static Number from_f64(double v) { Number n; n.type_ = Type::Float; n.d_ = v; return n; }

    Type type() const noexcept { return type_; }
    bool is_integer() const noexcept { return type_ != Type::Float; }
    // The value as a double (integers converted to the nearest double).
    double as_f64() const noexcept;
    // The value as a signed 64-bit integer when it is an integer in range.
    std::optional<std::int64_t> as_i64() const noexcept;
    // The value as an unsigned 64-bit integer when it is a non-negative integer.
    std::optional<std::uint64_t> as_u64() const noexcept;
    std::uint64_t raw_u64() const noexcept { return u_; }
    std::int64_t raw_i64() const noexcept { return i_; }
    double raw_f64() const noexcept { return d_; }

    bool operator==(const Number& o) const noexcept;

private:
    Type type_;
    union {
        std::uint64_t u_;
        std::int64_t i_;
        double d_;
    };
};

// A JSON number taken as a whole number. The answer depends on the value
// alone, never on how it is written: "3", "3.0", "3e0", "30e-1" and "0.3E1"
// are all 3 and "-0" is 0, as they must be for a document that the server's
// jsonb has rewritten (it keeps a number's value, not its spelling). Decided
// exactly from the digits, so 1.0000000000000000001 is no whole number even
// though it reads as the double 1.0.
struct WholeNumber {
    enum class Kind : std::uint8_t {
        Integer,     // `value` holds it
        OutOfRange,  // a whole number beyond the signed 64-bit range
        Fraction,    // not a whole number
    };
    Kind kind = Kind::Fraction;
    std::int64_t value = 0;
};

// `text` is the number as written (JSON number syntax, as ValueRef::raw()
// gives it); `n` is what the reader made of it, which settles integers
// without looking at the text.
WholeNumber whole_number(const Number& n, std::string_view text) noexcept;

// A borrowed view of one JSON value inside a text: null, booleans and numbers
// are decoded; strings, arrays and objects are kept as their raw text (the
// value exactly as written, quotes and brackets included). Trivially
// copyable; lives no longer than the text.
class ValueRef {
public:
    ValueRef() = default;
    static ValueRef null(std::string_view raw) { return ValueRef(Kind::Null, raw); }
    static ValueRef boolean(bool b, std::string_view raw) { ValueRef v(Kind::Bool, raw); v.b_ = b; return v; }
    static ValueRef number(Number n, std::string_view raw) { ValueRef v(Kind::Number, raw); v.n_ = n; return v; }
    static ValueRef composite(Kind k, std::string_view raw) { return ValueRef(k, raw); }

    Kind kind() const noexcept { return kind_; }
    // The value's text as written.
    std::string_view raw() const noexcept { return raw_; }
    std::optional<bool> as_bool() const noexcept {
        return kind_ == Kind::Bool ? std::optional<bool>(b_) : std::nullopt;
    }
    const Number* as_number() const noexcept { return kind_ == Kind::Number ? &n_ : nullptr; }

private:
    ValueRef(Kind k, std::string_view raw) : kind_(k), raw_(raw) {}
    Kind kind_ = Kind::Null;
    bool b_ = false;
    Number n_;
    std::string_view raw_;
};

// An owned JSON value. Objects keep their members in document order,
// duplicates included (lookups find the last occurrence).
class Value {
public:
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;

    Value() = default;  // null
    explicit Value(bool b) : v_(b) {}
    explicit Value(Number n) : v_(n) {}
    explicit Value(std::string s) : v_(std::move(s)) {}
    explicit Value(Array a) : v_(std::move(a)) {}
    explicit Value(Object o) : v_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return v_.index() == 0; }
    const bool* as_bool() const noexcept { return std::get_if<1>(&v_); }
    const Number* as_number() const noexcept { return std::get_if<2>(&v_); }
    const std::string* as_string() const noexcept { return std::get_if<3>(&v_); }
    const Array* as_array() const noexcept { return std::get_if<4>(&v_); }
    Array* as_array() noexcept { return std::get_if<4>(&v_); }
    const Object* as_object() const noexcept { return std::get_if<5>(&v_); }
    Object* as_object() noexcept { return std::get_if<5>(&v_); }
    // The last member named `key` of an object, or null when absent or not
    // an object.
    const Value* find(std::string_view key) const noexcept;

    bool operator==(const Value& o) const = default;

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// The members of one observation: a hash map from name to value whose keys
// are views into the text, or, for a key written with escapes, into a copy
// the map owns. Open addressing over one flat table, so filling and looking
// up allocate nothing once the table has grown (escaped keys aside);
// inserting a key that is already present replaces its value (the last
// occurrence wins). Movable, not copyable (the keys it owns would be shared).
class ObjectMap {
public:
    ObjectMap() = default;

    void clear() noexcept;
    // Makes room for n members without further growth.
    void reserve(std::size_t n);
    void insert_or_assign(std::string_view key, const ValueRef& value);
    // The same for a key decoded from escapes: the map keeps it until clear().
    void insert_or_assign_owned(std::string key, const ValueRef& value);
    const ValueRef* find(std::string_view key) const noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.used) f(s.key, s.value);
    }

private:
    struct Slot {
        std::string_view key;
        ValueRef value;
        std::uint32_t hash = 0;
        bool used = false;
    };
    static std::uint32_t hash_of(std::string_view key) noexcept;
    void grow();

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    // Keys decoded from escapes; each on the heap so that the views to it
    // survive the vector's growth and the map's moves.
    std::vector<std::unique_ptr<std::string>> owned_keys_;
};

// Reads a whole document as a Value (any JSON; trailing whitespace only).
JsonResult<Value> parse(std::string_view text);

// Reads one observation: the text must be one JSON object; a key written
// with escapes is decoded (and kept by `out`), except that an escaped NUL is
// refused with "invalid type: string ..., expected a borrowed string", its
// DETAIL saying why (no_nul_in_name in json_reader.hpp); the last
// occurrence of a repeated key wins. `out` is cleared first; its values and
// its keys written without escapes are views into `text`.
JsonResult<void> parse_object_into(std::string_view text, ObjectMap& out);

// Compact writer appending to a string. The caller pairs begin/end calls;
// separators are inserted automatically.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void null();
    void boolean(bool b);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    // Shortest round-trip form, ".0" added to integral values; non-finite
    // values as null.
    void f64(double v);
    void string(std::string_view s);
    void value(const Value& v);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    std::string& out() noexcept { return out_; }

private:
    void sep();
    std::string& out_;
    // One flag per open container: whether it already has an element. A
    // key sets the flag and suppresses the separator before its value.
    std::vector<bool> has_elem_;
    bool after_key_ = false;
};

// Appends a double in the writer's form ("18.0", "0.1", "1e20", "1.5e-7").
// Non-finite values are appended as "null".
void append_f64(std::string& out, double v);
std::string format_f64(double v);
// Appends a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);
// Compact text of a value.
std::string to_string(const Value& v);
// Pretty text of a value: every member and element on its own line,
// indented by `indent` spaces per level, ": " after keys; empty arrays and
// objects as "[]" and "{}"; scalars as in the compact form.
std::string to_pretty_string(const Value& v, std::size_t indent = 2);

}  // namespace zeb::json
