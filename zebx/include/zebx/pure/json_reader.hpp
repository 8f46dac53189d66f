// The JSON reader: a recursive-descent reader over a byte text with the
// error texts and positions that our users see, plus the helpers with which
// the classifier's types read themselves.
//
// Why our own reader: the catalogue's error messages are part of the
// product's behaviour: fixed texts, the exact line and column at which
// reading stopped, and errors of shape ("invalid type: ..., expected ...",
// "missing field ...") that name what a field needs. Keys and names that must
// hold an escaped NUL are refused (no server text can hold one). The
// libraries at hand (RapidJSON, simdjson) report other texts and offsets and
// always unescape keys, so the reading rules are implemented here. Reading is
// a single pass over the bytes and allocates only for strings with escapes
// and for owned values.
//
// Long texts: interrupts are checked every 64 KiB read (zeb::checks), and
// nesting is limited to 128 levels, which bounds the recursion of every
// reader built on this one.
//
// Positions: line from 1; column = number of bytes between the start of that
// line and the point where reading stopped. An error raised by a type while
// reading (a missing field, an unknown variant, a wrong kind of value) takes
// the position at which the reader stands when the enclosing value returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zebx/pure/checks.hpp"
#include "zebx/pure/json.hpp"

namespace zeb::json {

// Syntax error texts.
namespace code {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedSomeIdent = "expected ident";
inline constexpr std::string_view kExpectedSomeValue = "expected value";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacterWhileParsingString =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogateInHexEscape = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
inline constexpr std::string_view kValueLimitExceeded = "value limit exceeded";
}  // namespace code

// How a found value is named in messages: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\\nb\"", "sequence",
// "map".
std::string describe(const Value& v);
std::string describe(const Number& n);
std::string describe_str(std::string_view s);

// Errors of shape, without position.
JsonError invalid_type(std::string_view found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::size_t len, std::string_view expected);
JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
JsonError unknown_field(std::string_view field, std::initializer_list<std::string_view> expected);
JsonError missing_field(std::string_view field);
JsonError duplicate_field(std::string_view field);
// A name (an observation's key, a submitted description's "name") written
// with an escaped NUL: "invalid type: string ..., expected a borrowed
// string", with a DETAIL saying that no server text can hold a NUL and a
// HINT. `name` is the name with its escapes decoded.
JsonError escaped_name_error(std::string_view name);
// Fails with escaped_name_error when the decoded name holds a NUL.
JsonResult<void> no_nul_in_name(std::string_view name);
// "{n} element(s) in sequence": what a fixed-length sequence expected.
std::string elements_in_sequence(std::size_t n);

class Deserializer {
public:
    explicit Deserializer(std::string_view text) noexcept
        : p_(reinterpret_cast<const unsigned char*>(text.data())), len_(text.size()) {}

    // --- positions and errors
    // Error at the current index / at the byte after it.
    JsonError error(std::string_view text) const;
    JsonError peek_error(std::string_view text) const;
    // Gives an error without position the current position.
    JsonError fix_position(JsonError e) const;

    // --- bytes
    std::size_t index() const noexcept { return i_; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(p_), len_}; }
    std::string_view slice(std::size_t from) const noexcept {
        return {reinterpret_cast<const char*>(p_) + from, i_ - from};
    }
    int peek() const noexcept { return i_ < len_ ? p_[i_] : -1; }
    int peek_or_null() const noexcept { return i_ < len_ ? p_[i_] : 0; }
    void eat() noexcept { ++i_; }
    int next_char() noexcept { return i_ < len_ ? p_[i_++] : -1; }
    // Skips whitespace; returns the next byte (not consumed) or -1 at the end.
    int parse_whitespace() noexcept {
        while (i_ < len_) {
            unsigned char c = p_[i_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
                ++i_;
            else
                return c;
        }
        return -1;
    }

    // --- strings (the opening quote already eaten)
    struct Str {
        std::string_view s;
        bool borrowed;  // a view into the text (no escapes)
    };
    JsonResult<Str> parse_str();
    JsonResult<void> ignore_str();

    // --- scalars
    // A number whose sign (if any) was eaten.
    JsonResult<Number> parse_integer(bool positive);
    JsonResult<void> parse_ident(std::string_view rest);
    // The error for a value of the wrong kind, positioned after the value
    // when it is a scalar.
    JsonError peek_invalid_type(std::string_view expected);

    // --- structure
    JsonResult<void> enter();  // recursion limit
    void leave() noexcept { ++depth_; }
    JsonResult<void> end_seq();
    JsonResult<void> end_map();
    JsonResult<void> parse_object_colon();
    // Only whitespace may follow the document.
    JsonResult<void> end();
    // Inside an array: true when an element follows (not consumed), false at ']'.
    JsonResult<bool> next_element(bool& first);
    // Inside an object: true when a key follows (its quote not consumed),
    // false at '}'.
    JsonResult<bool> next_key(bool& first);
    // Reads the key whose quote is next.
    JsonResult<Str> map_key() {
        eat();
        return parse_str();
    }

    // --- limits
    // At most `n` more owned values (each scalar, array and object counts
    // one) are built by deserialize_value; beyond them reading fails with
    // code::kValueLimitExceeded. Bounds the memory a document can take
    // whatever its text.
    void limit_values(std::size_t n) noexcept { values_left_ = n; }

    // --- whole values
    JsonResult<void> ignore_value();
    // Any value, owned.
    JsonResult<Value> deserialize_value();
    // Any value, borrowed: composite values are checked and kept as text.
    JsonResult<ValueRef> deserialize_value_ref();
    // A string that must be written without escapes.
    JsonResult<std::string_view> deserialize_borrowed_str();
    // A name: a string, escapes decoded, without NUL (no_nul_in_name).
    JsonResult<std::string> deserialize_name();
    JsonResult<std::string> deserialize_string(std::string_view expected = "a string");
    // A string naming a variant or field (escapes allowed); the text is
    // valid until the next read.
    JsonResult<std::string_view> deserialize_identifier(std::string_view expected);
    JsonResult<bool> deserialize_bool();
    JsonResult<double> deserialize_f64();
    JsonResult<std::int64_t> deserialize_i64();
    // A whole number within the signed 64-bit range however it is written
    // (3, 3.0, 3e0: whole_number in json.hpp); a fraction is an invalid
    // type, a whole number beyond the range an invalid value whose DETAIL
    // gives the bounds.
    JsonResult<std::int64_t> deserialize_whole_i64();
    // A non-negative integer up to `max`, named `expected` ("usize", "u8").
    JsonResult<std::uint64_t> deserialize_unsigned(std::string_view expected, std::uint64_t max);
    JsonResult<void> deserialize_unit(std::string_view expected = "unit");

    // A sequence: `element(de)` reads each element. `expected` names the
    // type for a value that is not an array.
    template <class F>
    JsonResult<void> deserialize_seq(std::string_view expected, F&& element);
    // A struct given as an object or as an array: visit_map(de) reads the
    // members (with for_each_member), visit_seq(de) the elements.
    template <class M, class S>
    JsonResult<void> deserialize_struct(std::string_view expected, M&& visit_map, S&& visit_seq);
    // Calls member(key, de) for each member; the callback may refuse the key
    // (duplicate) before reading the value, and must call
    // parse_object_colon() before the value.
    template <class F>
    JsonResult<void> for_each_member(F&& member);

private:
    JsonResult<void> ignore_integer();
    JsonResult<void> ignore_decimal();
    JsonResult<void> ignore_exponent();
    JsonResult<Number> parse_number(bool positive, std::size_t start, std::uint64_t significand);
    JsonResult<double> parse_float_tail(bool positive, std::size_t start, bool zero_significand);
    JsonResult<void> parse_escape();
    JsonResult<void> parse_unicode_escape();
    JsonResult<std::uint16_t> decode_hex_escape();
    JsonResult<void> skip_any();  // checks one value like deserialize_value
    JsonResult<Value> value_any();
    JsonError position_error(std::string_view text, std::size_t at) const;

    // Every element and member passes here: interrupts are checked once
    // every kCheckEvery bytes read.
    void progress() {
        if (i_ - checked_at_ >= kCheckEvery) {
            checked_at_ = i_;
            zeb::checks::interrupts();
        }
    }
    static constexpr std::size_t kCheckEvery = 64 * 1024;

    const unsigned char* p_;
    std::size_t len_;
    std::size_t i_ = 0;
    std::size_t checked_at_ = 0;
    // Owned values still allowed (deserialize_value).
    std::size_t values_left_ = SIZE_MAX;
    int depth_ = 128;
    std::string scratch_;
};

// --- template members

template <class F>
JsonResult<void> Deserializer::deserialize_seq(std::string_view expected, F&& element) {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    if (peek != '[') return zeb::fail(peek_invalid_type(expected));
    ZEB_TRY(enter());
    eat();
    JsonResult<void> ret = [&]() -> JsonResult<void> {
        bool first = true;
        while (true) {
            bool more = ZEB_TRY(next_element(first));
            if (!more) return {};
            ZEB_TRY(element(*this));
        }
    }();
    leave();
    auto end = end_seq();
    if (!ret) return zeb::fail(fix_position(std::move(ret).error()));
    if (!end) return zeb::fail(std::move(end).error());
    return {};
}

template <class M, class S>
JsonResult<void> Deserializer::deserialize_struct(std::string_view expected, M&& visit_map, S&& visit_seq) {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    if (peek == '[') {
        ZEB_TRY(enter());
        eat();
        JsonResult<void> ret = visit_seq(*this);
        leave();
        auto end = end_seq();
        if (!ret) return zeb::fail(fix_position(std::move(ret).error()));
        if (!end) return zeb::fail(fix_position(std::move(end).error()));
        return {};
    }
    if (peek == '{') {
        ZEB_TRY(enter());
        eat();
        JsonResult<void> ret = visit_map(*this);
        leave();
        auto end = end_map();
        if (!ret) return zeb::fail(fix_position(std::move(ret).error()));
        if (!end) return zeb::fail(fix_position(std::move(end).error()));
        return {};
    }
    return zeb::fail(peek_invalid_type(expected));
}

template <class F>
JsonResult<void> Deserializer::for_each_member(F&& member) {
    bool first = true;
    while (true) {
        bool more = ZEB_TRY(next_key(first));
        if (!more) return {};
        Str key = ZEB_TRY(map_key());
        // The key may live in the scratch buffer: copy before reading the value.
        std::string owned;
        std::string_view k = key.s;
        if (!key.borrowed) {
            owned.assign(key.s);
            k = owned;
        }
        ZEB_TRY(member(k, *this));
    }
}

}  // namespace zeb::json
