// The JSON reader (see json_reader.hpp for why it is our own).
#include "zebx/pure/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "zebx/pure/checks.hpp"
#include "zebx/pure/quote.hpp"
#include "zebx/pure/utf8.hpp"

namespace zeb::json {

// ---------------------------------------------------------------------------
// Messages

std::string describe(const Number& n) {
    // Builds the phrase used for the found side of an invalid-type or invalid-value message,
    // naming the number's stored form and showing its value between backquotes, for example
    // "integer `-3`" or "floating point `1.5`".
    switch (n.type()) {
        case Number::Type::PosInt: return "integer `" + std::to_string(n.raw_u64()) + "`";
        case Number::Type::NegInt: return "integer `" + std::to_string(n.raw_i64()) + "`";
        case Number::Type::Float: return "floating point `" + format_f64(n.raw_f64()) + "`";
    }
    // Reached only if the type holds none of the three listed cases; the caller then gets an empty
    // description.
    return {};
}

// Quotes the text through quote_trace, so the message shows the string the way that helper renders
// it, after the word "string".
std::string describe_str(std::string_view s) { return "string " + zeb::quote_trace(s); }

// Describes a parsed value for messages; scalars carry their value, while arrays and objects are
// named only by kind, so a large container never ends up inside a message.
std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Number: return describe(*v.as_number());
        case Kind::String: return describe_str(*v.as_string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return {};
}

// Builds "invalid type: <found>, expected <expected>", for example "invalid type: null, expected a
// string"; it has no position until fix_position or a position_error adds one.
JsonError invalid_type(std::string_view found, std::string_view expected) {
    std::string s = "invalid type: ";
    s += found;
    s += ", expected ";
    s += expected;
    return JsonError(std::move(s));
}

// Error for a name that cannot be used: it reuses the invalid-type wording with the expectation "a
// borrowed string" and adds a detail and a hint that reports show under the main text.
JsonError escaped_name_error(std::string_view name) {
    // No backslash in these texts: reports double every backslash.
    std::string detail =
        "This name holds an escaped NUL character (code 0), which no PostgreSQL text can contain, so no "
        "parameter or hypothesis can be named with it.";
    std::string hint = "Remove the NUL character from the name.";
    return invalid_type(describe_str(name), "a borrowed string").with_explanation(std::move(detail), std::move(hint));
}

// Only an escape sequence can produce a NUL here, because parse_str and the fast path refuse raw
// bytes below 0x20, so this check matters only for decoded names.
JsonResult<void> no_nul_in_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return zeb::fail(escaped_name_error(name));
    return {};
}

// Same layout as invalid_type, used when the kind is right but the value is not, such as 300 where
// at most 255 is allowed.
JsonError invalid_value(std::string_view found, std::string_view expected) {
    std::string s = "invalid value: ";
    s += found;
    s += ", expected ";
    s += expected;
    return JsonError(std::move(s));
}

// For example, invalid_length(2, "3 elements") gives "invalid length 2, expected 3 elements".
JsonError invalid_length(std::size_t len, std::string_view expected) {
    std::string s = "invalid length " + std::to_string(len) + ", expected ";
    s += expected;
    return JsonError(std::move(s));
}

namespace {

// "one of `a`, `b`, `c`": the accepted names, each between backquotes.
std::string one_of(std::initializer_list<std::string_view> names) {
    std::string s = "one of ";
    bool first = true;
    for (std::string_view n : names) {
        // The first name gets no separator, so {"a","b"} gives "one of `a`, `b`".
        if (!first) s += ", ";
        first = false;
        s += '`';
        s += n;
        s += '`';
    }
    return s;
}

}  // namespace

// For example, unknown_variant("x", {"a","b"}) gives "unknown variant `x`, expected one of `a`,
// `b`"; an empty list says there are no variants instead of ending with an empty "one of".
JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
    std::string s = "unknown variant `";
    s += variant;
    if (expected.size() == 0) {
        s += "`, there are no variants";
    } else {
        s += "`, expected ";
        s += one_of(expected);
    }
    return JsonError(std::move(s));
}

// Same layout as unknown_variant, worded for object fields.
JsonError unknown_field(std::string_view field, std::initializer_list<std::string_view> expected) {
    std::string s = "unknown field `";
    s += field;
    if (expected.size() == 0) {
        s += "`, there are no fields";
    } else {
        s += "`, expected ";
        s += one_of(expected);
    }
    return JsonError(std::move(s));
}

// The field name is placed between backquotes without escaping, so a name with a backquote shows
// as written.
JsonError missing_field(std::string_view field) {
    std::string s = "missing field `";
    s += field;
    s += '`';
    return JsonError(std::move(s));
}

// Same layout as missing_field, used when a key appears twice.
JsonError duplicate_field(std::string_view field) {
    std::string s = "duplicate field `";
    s += field;
    s += '`';
    return JsonError(std::move(s));
}

// Picks the singular form for exactly one, so 1 gives "1 element in sequence" and 0 or 2 take the
// plural.
std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// ---------------------------------------------------------------------------
// Positions

JsonError Deserializer::position_error(std::string_view text, std::size_t at) const {
    // Turns a byte offset into a line and column. It scans back from the offset to the byte after
    // the nearest newline to find where the line starts.
    std::size_t start_of_line = 0;
    for (std::size_t k = at; k > 0; --k) {
        if (p_[k - 1] == '\n') {
            start_of_line = k;
            break;
        }
    }
    // Lines are counted from 1, adding one for each newline before the line start. For the text
    // "a\nbc" at offset 3, the line starts at 2, the line is 2 and the column is 1.
    std::size_t line = 1;
    for (std::size_t k = 0; k < start_of_line; ++k)
        if (p_[k] == '\n') ++line;
    // The column is the byte distance from the line start, so it counts bytes, not characters; a
    // multibyte UTF-8 character adds more than one.
    return JsonError(std::string(text), line, at - start_of_line);
}

// Reports at the current position. Callers eat the offending byte first, so with the byte-count
// column the position names that byte.
JsonError Deserializer::error(std::string_view text) const { return position_error(text, i_); }

JsonError Deserializer::peek_error(std::string_view text) const {
    // Points one byte further than error() does, at the byte that was peeked but not eaten, and
    // clamps to the input length when the input is used up.
    return position_error(text, i_ < len_ ? i_ + 1 : len_);
}

// Errors built without a position (the invalid_type and invalid_value messages) get the current
// position here, with their detail and hint kept; an error that already has a position is returned
// unchanged.
JsonError Deserializer::fix_position(JsonError e) const {
    if (e.has_position()) return e;
    return position_error(e.text(), i_).with_explanation(e.detail(), e.hint());
}

// ---------------------------------------------------------------------------
// Strings

namespace {

// ORs eight bytes at a time into one word, then the tail byte by byte; a byte with its high bit
// set leaves a bit in one of the 0x80 lanes. memcpy avoids an unaligned load.
inline bool is_ascii(const unsigned char* p, std::size_t n) {
    std::uint64_t acc = 0;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + k, 8);
        acc |= w;
    }
    for (; k < n; ++k) acc |= p[k];
    return (acc & 0x8080808080808080ull) == 0;
}

// Pure ASCII is always valid UTF-8, so the full check runs only when some byte has its high bit
// set; check_utf8 is treated as returning a value only when it finds a problem.
inline bool valid_utf8(const unsigned char* p, std::size_t n) {
    if (is_ascii(p, n)) return true;
    return !zeb::check_utf8(std::string_view(reinterpret_cast<const char*>(p), n)).has_value();
}

// Returns -1 for anything that is not a hex digit, so callers can OR several results and test for
// a negative value once.
inline int hex_val(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point in 1 to 4 bytes by its range. For example, 0xE9 is below 0x800, so it gives
// 0xC3 (0xC0|3) and then 0xA9 (0x80|0x29).
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

JsonResult<std::uint16_t> Deserializer::decode_hex_escape() {
    if (len_ - i_ < 4) {
        i_ = len_;
        return zeb::fail(error(code::kEofWhileParsingString));
    }
    int a = hex_val(p_[i_]), b = hex_val(p_[i_ + 1]), c = hex_val(p_[i_ + 2]), d = hex_val(p_[i_ + 3]);
    i_ += 4;
    // The position has already moved past all four digits, so an invalid digit is reported after
    // the escape. Any digit that returned -1 makes the OR negative.
    if ((a | b | c | d) < 0) return zeb::fail(error(code::kInvalidEscape));
    return static_cast<std::uint16_t>((a << 12) | (b << 8) | (c << 4) | d);
}

JsonResult<void> Deserializer::parse_unicode_escape() {
    std::uint16_t n = ZEB_TRY(decode_hex_escape());
    // A trailing surrogate that arrives first cannot start a pair, so it is refused before
    // anything is written.
    if (n >= 0xDC00 && n <= 0xDFFF) return zeb::fail(error(code::kLoneLeadingSurrogateInHexEscape));
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(scratch_, n);
        return {};
    }
    // A leading surrogate: a trailing one must follow as another \u escape.
    const std::uint16_t n1 = n;
    if (peek() < 0) return zeb::fail(error(code::kEofWhileParsingString));
    // The offending byte is eaten before the error so that the reported column points at it.
    if (peek() != '\\') {
        eat();
        return zeb::fail(error(code::kUnexpectedEndOfHexEscape));
    }
    eat();
    if (peek() < 0) return zeb::fail(error(code::kEofWhileParsingString));
    if (peek() != 'u') {
        eat();
        return zeb::fail(error(code::kUnexpectedEndOfHexEscape));
    }
    eat();
    std::uint16_t n2 = ZEB_TRY(decode_hex_escape());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return zeb::fail(error(code::kLoneLeadingSurrogateInHexEscape));
    const std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u;
    push_utf8(scratch_, cp);
    return {};
}

// Called with the backslash already consumed; it appends the decoded byte or bytes to the scratch
// buffer that parse_str is building.
JsonResult<void> Deserializer::parse_escape() {
    int ch = next_char();
    if (ch < 0) return zeb::fail(error(code::kEofWhileParsingString));
    switch (ch) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': return parse_unicode_escape();
        default: return zeb::fail(error(code::kInvalidEscape));
    }
    return {};
}

// Reads a string body after its opening quote. With no escapes, it returns a view straight into
// the input marked borrowed; once an escape appears, the text is built in the scratch buffer and
// the view points there, so it stays valid only until the next parse_str clears the buffer.
JsonResult<Deserializer::Str> Deserializer::parse_str() {
    std::size_t start = i_;
    bool copied = false;
    scratch_.clear();
    while (true) {
        // Fast scan over ordinary bytes; it stops at the closing quote, a backslash or any control
        // byte below 0x20, which JSON does not allow raw in a string.
        while (i_ < len_) {
            unsigned char c = p_[i_];
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == len_) return zeb::fail(error(code::kEofWhileParsingString));
        unsigned char c = p_[i_];
        if (c == '"') {
            // No escape was met, so the input bytes are the string itself. UTF-8 is checked once
            // over the whole run rather than byte by byte.
            if (!copied) {
                std::string_view s(reinterpret_cast<const char*>(p_) + start, i_ - start);
                ++i_;
                if (!valid_utf8(p_ + start, s.size())) return zeb::fail(error(code::kInvalidUnicodeCodePoint));
                return Str{s, true};
            }
            // Appends the unescaped tail after the last escape, then checks the whole decoded
            // buffer, so a surrogate pair and the raw bytes around it are checked together.
            scratch_.append(reinterpret_cast<const char*>(p_) + start, i_ - start);
            ++i_;
            if (!valid_utf8(reinterpret_cast<const unsigned char*>(scratch_.data()), scratch_.size()))
                return zeb::fail(error(code::kInvalidUnicodeCodePoint));
            return Str{scratch_, false};
        }
        // Copies the run before the backslash, decodes the escape, and restarts the run just after
        // it; the loop then continues scanning.
        if (c == '\\') {
            scratch_.append(reinterpret_cast<const char*>(p_) + start, i_ - start);
            copied = true;
            ++i_;
            ZEB_TRY(parse_escape());
            start = i_;
            continue;
        }
        // Only a raw control byte reaches this point; the position is moved past it so the error
        // names that byte.
        ++i_;
        return zeb::fail(error(code::kControlCharacterWhileParsingString));
    }
}

// Checks a string's syntax the way parse_str does but builds nothing and does not check UTF-8, for
// values that are only being skipped.
JsonResult<void> Deserializer::ignore_str() {
    while (true) {
        while (i_ < len_) {
            unsigned char c = p_[i_];
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == len_) return zeb::fail(error(code::kEofWhileParsingString));
        unsigned char c = p_[i_];
        if (c == '"') {
            ++i_;
            return {};
        }
        if (c != '\\') return zeb::fail(error(code::kControlCharacterWhileParsingString));
        ++i_;
        int ch = next_char();
        if (ch < 0) return zeb::fail(error(code::kEofWhileParsingString));
        switch (ch) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            // The four hex digits are checked but not decoded into a code point, so surrogate
            // pairing is not checked when skipping.
            case 'u': ZEB_TRY(decode_hex_escape()); break;
            default: return zeb::fail(error(code::kInvalidEscape));
        }
    }
}

// ---------------------------------------------------------------------------
// Numbers

JsonResult<double> Deserializer::parse_float_tail(bool positive, std::size_t start, bool zero_significand) {
    // Called at '.', 'e' or 'E' after the integer digits, or at the end of
    // an integer too long for 64 bits. Checks the syntax, then converts the
    // whole text exactly.
    if (peek_or_null() == '.') {
        eat();
        bool digit = false;
        while (true) {
            int c = peek_or_null();
            if (c < '0' || c > '9') break;
            // Tracks whether every significand digit is zero, so a huge exponent on a zero (such
            // as 0.0e99999999999) gives zero instead of an error.
            if (c != '0') zero_significand = false;
            eat();
            digit = true;
        }
        // "1." with no fraction digit is an invalid number, or an EOF error when the input ends
        // right after the dot.
        if (!digit) {
            if (peek() >= 0) return zeb::fail(peek_error(code::kInvalidNumber));
            return zeb::fail(peek_error(code::kEofWhileParsingValue));
        }
    }
    int c = peek_or_null();
    if (c == 'e' || c == 'E') {
        eat();
        bool positive_exp = true;
        c = peek_or_null();
        if (c == '+') {
            eat();
        } else if (c == '-') {
            eat();
            positive_exp = false;
        }
        int next = next_char();
        if (next < 0) return zeb::fail(error(code::kEofWhileParsingValue));
        if (next < '0' || next > '9') return zeb::fail(error(code::kInvalidNumber));
        std::int32_t exp = next - '0';
        while (true) {
            int d = peek_or_null();
            if (d < '0' || d > '9') break;
            eat();
            const int digit = d - '0';
            // Stops before exp*10+digit would pass INT32_MAX (2147483647): for exp equal to
            // 214748364, only digits up to 7 still fit.
            if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
                // The exponent does not fit: infinity is refused, zero kept.
                if (!zero_significand && positive_exp) return zeb::fail(error(code::kNumberOutOfRange));
                while (true) {
                    int e = peek_or_null();
                    if (e < '0' || e > '9') break;
                    eat();
                }
                // A nonzero significand with a huge negative exponent, or a zero one with any huge
                // exponent, rounds to a zero of the number's sign; the remaining exponent digits
                // are consumed first.
                return positive ? 0.0 : -0.0;
            }
            exp = exp * 10 + digit;
        }
    }
    // The text starts after any minus sign, because parse_integer records its start after the '-'
    // was eaten; the sign is applied at the end.
    const char* first = reinterpret_cast<const char*>(p_) + start;
    const char* last = reinterpret_cast<const char*>(p_) + i_;
    double v = 0.0;
    auto r = std::from_chars(first, last, v, std::chars_format::general);
    // from_chars leaves the value unset on a range error, so strtod is run on a copy that ends in
    // NUL, since the view is not NUL-terminated.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: strtod tells which (HUGE_VAL or a value
        // rounded towards zero).
        std::string copy(first, last);
        v = std::strtod(copy.c_str(), nullptr);
    }
    if (std::isinf(v)) return zeb::fail(error(code::kNumberOutOfRange));
    // Negating after conversion keeps the sign of zero: "-0.0" gives -0.0.
    return positive ? v : -v;
}

// Chooses the number's stored form once the integer digits are read: a fraction or exponent leads
// to a double, otherwise a positive or negative integer.
JsonResult<Number> Deserializer::parse_number(bool positive, std::size_t start, std::uint64_t significand) {
    int c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') {
        double d = ZEB_TRY(parse_float_tail(positive, start, significand == 0));
        return Number::from_f64(d);
    }
    if (positive) return Number::pos_int(significand);
    // "-0" has no negative integer form, so it is stored as the double -0.0 to keep the sign.
    if (significand == 0) return Number::from_f64(-0.0);
    // Magnitudes up to 2^63 fit in int64. ~sig+1 is the two's-complement negation: "-5" gives -5,
    // and 9223372036854775808 becomes INT64_MIN. Larger magnitudes fall back to a double.
    if (significand <= (std::uint64_t{1} << 63))
        return Number::neg_int(static_cast<std::int64_t>(~significand + 1));
    return Number::from_f64(-static_cast<double>(significand));
}

// Called just after any '-'. It reads decimal digits into a uint64 and hands the following syntax
// to parse_number, or to parse_float_tail when the digits go past 64 bits.
JsonResult<Number> Deserializer::parse_integer(bool positive) {
    const std::size_t start = i_;
    int c = next_char();
    if (c < 0) return zeb::fail(error(code::kEofWhileParsingValue));
    // A leading zero cannot be followed by another digit, so "01" is an invalid number, while "0",
    // "0.5" and "0e1" continue.
    if (c == '0') {
        int n = peek_or_null();
        if (n >= '0' && n <= '9') return zeb::fail(peek_error(code::kInvalidNumber));
        return parse_number(positive, start, 0);
    }
    if (c < '1' || c > '9') return zeb::fail(error(code::kInvalidNumber));
    std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
    while (true) {
        int d = peek_or_null();
        if (d < '0' || d > '9') return parse_number(positive, start, sig);
        const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
        // Stops before sig*10+digit would pass UINT64_MAX: at sig equal to 1844674407370955161,
        // only a digit up to 5 still fits. So 18446744073709551616 is read as a double.
        if (sig >= UINT64_MAX / 10 && (sig > UINT64_MAX / 10 || digit > UINT64_MAX % 10)) {
            // Beyond 64 bits: the number is read as a double.
            while (true) {
                int e = peek_or_null();
                if (e < '0' || e > '9') break;
                eat();
            }
            double v = ZEB_TRY(parse_float_tail(positive, start, false));
            return Number::from_f64(v);
        }
        eat();
        sig = sig * 10 + digit;
    }
}

// Skips an exponent, starting at the 'e' or 'E': an optional sign, then at least one digit. The
// bad byte is eaten before the error so the position names it.
JsonResult<void> Deserializer::ignore_exponent() {
    eat();
    int c = peek_or_null();
    if (c == '+' || c == '-') eat();
    // Reads the byte directly rather than through a peek, and uses 0 at the end of the input, so
    // an exponent cut off at the end fails as an invalid number.
    int n = i_ < len_ ? p_[i_] : 0;
    if (n >= '0' && n <= '9') {
        eat();
    } else {
        if (i_ < len_) eat();
        return zeb::fail(error(code::kInvalidNumber));
    }
    while (true) {
        int d = peek_or_null();
        if (d < '0' || d > '9') break;
        eat();
    }
    return {};
}

// Skips a fraction, starting at the dot; at least one digit must follow, and an exponent may come
// after it.
JsonResult<void> Deserializer::ignore_decimal() {
    eat();
    bool digit = false;
    while (true) {
        int d = peek_or_null();
        if (d < '0' || d > '9') break;
        eat();
        digit = true;
    }
    if (!digit) return zeb::fail(peek_error(code::kInvalidNumber));
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return {};
}

// Skipping counterpart of parse_integer, with the same leading-zero rule, but it keeps no value,
// so any number of digits is accepted.
JsonResult<void> Deserializer::ignore_integer() {
    int c = i_ < len_ ? p_[i_] : 0;
    if (i_ < len_) eat();
    if (c == '0') {
        int n = peek_or_null();
        if (n >= '0' && n <= '9') return zeb::fail(peek_error(code::kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
        while (true) {
            int d = peek_or_null();
            if (d < '0' || d > '9') break;
            eat();
        }
    } else {
        return zeb::fail(error(code::kInvalidNumber));
    }
    int n = peek_or_null();
    if (n == '.') return ignore_decimal();
    if (n == 'e' || n == 'E') return ignore_exponent();
    return {};
}

// Matches the rest of a literal after its first letter has been eaten, for example "ull" for null,
// failing on the first byte that differs.
JsonResult<void> Deserializer::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        int c = next_char();
        if (c < 0) return zeb::fail(error(code::kEofWhileParsingValue));
        if (c != static_cast<unsigned char>(expected)) return zeb::fail(error(code::kExpectedSomeIdent));
    }
    return {};
}

JsonError Deserializer::peek_invalid_type(std::string_view expected) {
    // What the value at the cursor is (read past it), or the error met
    // while reading it.
    auto found = [&]() -> JsonResult<std::string> {
        switch (peek_or_null()) {
            case 'n': eat(); ZEB_TRY(parse_ident("ull")); return std::string("null");
            case 't': eat(); ZEB_TRY(parse_ident("rue")); return std::string("boolean `true`");
            case 'f': eat(); ZEB_TRY(parse_ident("alse")); return std::string("boolean `false`");
            case '-': eat(); return describe(ZEB_TRY(parse_integer(false)));
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': return describe(ZEB_TRY(parse_integer(true)));
            case '"': eat(); return describe_str(ZEB_TRY(parse_str()).s);
            // Containers are not read past; only the kind is named.
            case '[': return std::string("sequence");
            case '{': return std::string("map");
            default: return zeb::fail(peek_error(code::kExpectedSomeValue));
        }
    }();
    // An error met while reading the value takes priority over the type mismatch, so malformed
    // input reports its own syntax error.
    if (!found) return std::move(found).error();
    return fix_position(invalid_type(*found, expected));
}

// ---------------------------------------------------------------------------
// Structure

JsonResult<void> Deserializer::enter() {
    // Each nested container uses up one level of a budget that counts down; reaching zero fails
    // with the recursion-limit error. Each successful enter is matched by leave() in the callers,
    // even when the body fails.
    if (--depth_ == 0) return zeb::fail(peek_error(code::kRecursionLimitExceeded));
    return {};
}

// Closes an array after next_element has stopped. A comma here means the element loop ended early,
// and a comma followed by ']' is reported as a trailing comma.
JsonResult<void> Deserializer::end_seq() {
    int c = parse_whitespace();
    if (c == ']') {
        eat();
        return {};
    }
    if (c == ',') {
        eat();
        if (parse_whitespace() == ']') return zeb::fail(peek_error(code::kTrailingComma));
        return zeb::fail(peek_error(code::kTrailingCharacters));
    }
    if (c >= 0) return zeb::fail(peek_error(code::kTrailingCharacters));
    return zeb::fail(peek_error(code::kEofWhileParsingList));
}

// Closes an object. Any comma at this point is reported as a trailing comma, unlike end_seq, which
// looks further ahead.
JsonResult<void> Deserializer::end_map() {
    int c = parse_whitespace();
    if (c == '}') {
        eat();
        return {};
    }
    // Anything other than '}' or a comma is reported as trailing characters, and a negative peek
    // (no byte left) as an EOF inside the object.
    if (c == ',') return zeb::fail(peek_error(code::kTrailingComma));
    if (c >= 0) return zeb::fail(peek_error(code::kTrailingCharacters));
    return zeb::fail(peek_error(code::kEofWhileParsingObject));
}

// Expects the ':' after a key, skipping whitespace first.
JsonResult<void> Deserializer::parse_object_colon() {
    int c = parse_whitespace();
    if (c == ':') {
        eat();
        return {};
    }
    if (c >= 0) return zeb::fail(peek_error(code::kExpectedColon));
    return zeb::fail(peek_error(code::kEofWhileParsingObject));
}

// Succeeds only if nothing but whitespace is left after the top-level value.
JsonResult<void> Deserializer::end() {
    if (parse_whitespace() >= 0) return zeb::fail(peek_error(code::kTrailingCharacters));
    return {};
}

// Drives an array loop. It returns false at ']' without eating it, so end_seq can close the array.
// Every element after the first must be preceded by a comma, and on true the position is at the
// start of the next value.
JsonResult<bool> Deserializer::next_element(bool& first) {
    progress();
    int c = parse_whitespace();
    if (c == ']') return false;
    if (c == ',' && !first) {
        eat();
        c = parse_whitespace();
    } else if (c >= 0) {
        if (!first) return zeb::fail(peek_error(code::kExpectedListCommaOrEnd));
        first = false;
    } else {
        return zeb::fail(peek_error(code::kEofWhileParsingList));
    }
    // After a comma, a ']' means "[1,]", which is refused as a trailing comma.
    if (c == ']') return zeb::fail(peek_error(code::kTrailingComma));
    if (c < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    return true;
}

// Object counterpart of next_element. On true, the opening quote of the key is left for the key
// reader that follows.
JsonResult<bool> Deserializer::next_key(bool& first) {
    progress();
    int c = parse_whitespace();
    if (c == '}') return false;
    if (c == ',' && !first) {
        eat();
        c = parse_whitespace();
    } else if (c >= 0) {
        if (!first) return zeb::fail(peek_error(code::kExpectedObjectCommaOrEnd));
        first = false;
    } else {
        return zeb::fail(peek_error(code::kEofWhileParsingObject));
    }
    // Only a quote can start a key; a comma followed by '}' is a trailing comma, and any other
    // byte is a key that is not a string.
    if (c == '"') return true;
    if (c == '}') return zeb::fail(peek_error(code::kTrailingComma));
    if (c < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    return zeb::fail(peek_error(code::kKeyMustBeAString));
}

// ---------------------------------------------------------------------------
// Whole values

JsonResult<void> Deserializer::ignore_value() {
    // Iterative, like any skipped value: a stack of open containers.
    std::string frames;
    // Each pass reads one value. A scalar ends the pass, and an opening bracket is pushed onto the
    // frames stack as its own byte. The stack stands in for recursion, so no depth budget is used.
    while (true) {
        progress();
        int peek = parse_whitespace();
        if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
        int frame = 0;
        switch (peek) {
            case 'n': eat(); ZEB_TRY(parse_ident("ull")); break;
            case 't': eat(); ZEB_TRY(parse_ident("rue")); break;
            case 'f': eat(); ZEB_TRY(parse_ident("alse")); break;
            case '-': eat(); ZEB_TRY(ignore_integer()); break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': ZEB_TRY(ignore_integer()); break;
            case '"': eat(); ZEB_TRY(ignore_str()); break;
            case '[': case '{': eat(); frame = peek; break;
            default: return zeb::fail(peek_error(code::kExpectedSomeValue));
        }
        bool accept_comma;
        // A container that was just opened may be closed at once ("[]") or start its first value,
        // but cannot take a comma yet.
        if (frame != 0) {
            accept_comma = false;
        } else {
            // A scalar with no open container is the whole value, so skipping is done.
            if (frames.empty()) return {};
            frame = static_cast<unsigned char>(frames.back());
            frames.pop_back();
            accept_comma = true;
        }
        while (true) {
            int c = parse_whitespace();
            // A comma ends the member; for an object, the key and colon are read below before the
            // next value.
            if (c == ',' && accept_comma) {
                eat();
                break;
            }
            // Closes the innermost container and pops its parent, which then expects a comma or
            // its own closing bracket; the loop repeats until a comma or the outermost close.
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                eat();
                if (frames.empty()) return {};
                frame = static_cast<unsigned char>(frames.back());
                frames.pop_back();
                accept_comma = true;
                continue;
            }
            if (c >= 0) {
                // With no comma allowed, any other byte is the first value of a new container and
                // is left for the next pass.
                if (accept_comma)
                    return zeb::fail(peek_error(frame == '[' ? code::kExpectedListCommaOrEnd
                                                            : code::kExpectedObjectCommaOrEnd));
                break;
            }
            return zeb::fail(peek_error(frame == '[' ? code::kEofWhileParsingList : code::kEofWhileParsingObject));
        }
        // Inside an object, each member's value is preceded by a key string and a colon, which are
        // checked here.
        if (frame == '{') {
            int c = parse_whitespace();
            if (c == '"') {
                eat();
            } else if (c >= 0) {
                return zeb::fail(peek_error(code::kKeyMustBeAString));
            } else {
                return zeb::fail(peek_error(code::kEofWhileParsingObject));
            }
            ZEB_TRY(ignore_str());
            c = parse_whitespace();
            if (c == ':') {
                eat();
            } else if (c >= 0) {
                return zeb::fail(peek_error(code::kExpectedColon));
            } else {
                return zeb::fail(peek_error(code::kEofWhileParsingObject));
            }
        }
        // The container stays open for its next value.
        frames.push_back(static_cast<char>(frame));
    }
}

// Builds a full value tree. Each value, containers included, uses up one unit of a value budget,
// and each container uses up one depth level through enter.
JsonResult<Value> Deserializer::value_any() {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    // The budget is checked before anything is consumed, so the error points at the value that
    // went past the limit.
    if (values_left_ == 0) return zeb::fail(peek_error(code::kValueLimitExceeded));
    --values_left_;
    switch (peek) {
        case 'n': eat(); ZEB_TRY(parse_ident("ull")); return Value();
        case 't': eat(); ZEB_TRY(parse_ident("rue")); return Value(true);
        case 'f': eat(); ZEB_TRY(parse_ident("alse")); return Value(false);
        case '-': {
            eat();
            Number n = ZEB_TRY(parse_integer(false));
            return Value(n);
        }
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            Number n = ZEB_TRY(parse_integer(true));
            return Value(n);
        }
        case '"': {
            eat();
            Str s = ZEB_TRY(parse_str());
            return Value(std::string(s.s));
        }
        // The loop runs in a lambda so that leave() always runs, whether the elements succeed or
        // fail. An error from the elements is preferred over one from closing the array.
        case '[': {
            ZEB_TRY(enter());
            eat();
            Value::Array arr;
            JsonResult<void> ret = [&]() -> JsonResult<void> {
                bool first = true;
                while (ZEB_TRY(next_element(first))) arr.push_back(ZEB_TRY(value_any()));
                return {};
            }();
            leave();
            auto end = end_seq();
            if (!ret) return zeb::fail(std::move(ret).error());
            if (!end) return zeb::fail(std::move(end).error());
            return Value(std::move(arr));
        }
        case '{': {
            ZEB_TRY(enter());
            eat();
            Value::Object obj;
            JsonResult<void> ret = [&]() -> JsonResult<void> {
                bool first = true;
                while (ZEB_TRY(next_key(first))) {
                    Str k = ZEB_TRY(map_key());
                    // The key may be a view into the scratch buffer, which the next parse_str
                    // clears, so it is copied before the value is read.
                    std::string key(k.s);
                    ZEB_TRY(parse_object_colon());
                    Value v = ZEB_TRY(value_any());
                    obj.emplace_back(std::move(key), std::move(v));
                }
                return {};
            }();
            leave();
            auto end = end_map();
            if (!ret) return zeb::fail(std::move(ret).error());
            if (!end) return zeb::fail(std::move(end).error());
            return Value(std::move(obj));
        }
        default: return zeb::fail(peek_error(code::kExpectedSomeValue));
    }
}

// Reads one value; trailing text is not checked here, which is what parse's end() call does.
JsonResult<Value> Deserializer::deserialize_value() { return value_any(); }

// Validates and discards one value. Unlike ignore_value, it fully parses numbers and strings
// (including UTF-8 and surrogate pairs) and recurses with the depth budget, but does not use up
// the value budget.
JsonResult<void> Deserializer::skip_any() {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    switch (peek) {
        case 'n': eat(); return parse_ident("ull");
        case 't': eat(); return parse_ident("rue");
        case 'f': eat(); return parse_ident("alse");
        case '-': {
            eat();
            ZEB_TRY(parse_integer(false));
            return {};
        }
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            ZEB_TRY(parse_integer(true));
            return {};
        }
        case '"': {
            eat();
            ZEB_TRY(parse_str());
            return {};
        }
        case '[': {
            ZEB_TRY(enter());
            eat();
            JsonResult<void> ret = [&]() -> JsonResult<void> {
                bool first = true;
                while (ZEB_TRY(next_element(first))) ZEB_TRY(skip_any());
                return {};
            }();
            leave();
            auto end = end_seq();
            if (!ret) return ret;
            return end;
        }
        case '{': {
            ZEB_TRY(enter());
            eat();
            JsonResult<void> ret = [&]() -> JsonResult<void> {
                bool first = true;
                while (ZEB_TRY(next_key(first))) {
                    ZEB_TRY(map_key());
                    ZEB_TRY(parse_object_colon());
                    ZEB_TRY(skip_any());
                }
                return {};
            }();
            leave();
            auto end = end_map();
            if (!ret) return ret;
            return end;
        }
        default: return zeb::fail(peek_error(code::kExpectedSomeValue));
    }
}

// Parses one value without building containers. Scalars keep their decoded value, and each value
// keeps its raw input text from its first byte to just past its end.
JsonResult<ValueRef> Deserializer::deserialize_value_ref() {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    const std::size_t start = i_;
    switch (peek) {
        case 'n': eat(); ZEB_TRY(parse_ident("ull")); return ValueRef::null(slice(start));
        case 't': eat(); ZEB_TRY(parse_ident("rue")); return ValueRef::boolean(true, slice(start));
        case 'f': eat(); ZEB_TRY(parse_ident("alse")); return ValueRef::boolean(false, slice(start));
        case '-': {
            eat();
            Number n = ZEB_TRY(parse_integer(false));
            return ValueRef::number(n, slice(start));
        }
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            Number n = ZEB_TRY(parse_integer(true));
            return ValueRef::number(n, slice(start));
        }
        case '"': {
            eat();
            ZEB_TRY(parse_str());
            return ValueRef::composite(Kind::String, slice(start));
        }
        // Containers are skipped with full checks and kept only as raw text for later parsing.
        case '[':
        case '{': {
            ZEB_TRY(skip_any());
            return ValueRef::composite(peek == '[' ? Kind::Array : Kind::Object, slice(start));
        }
        default: return zeb::fail(peek_error(code::kExpectedSomeValue));
    }
}

JsonResult<std::string_view> Deserializer::deserialize_borrowed_str() {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    if (peek != '"') return zeb::fail(peek_invalid_type("a borrowed string"));
    eat();
    Str s = ZEB_TRY(parse_str());
    // The returned view must point into the input, so any string that needed escape decoding (and
    // so lives in the scratch buffer) is refused with the escaped-name error.
    if (!s.borrowed) return zeb::fail(fix_position(escaped_name_error(s.s)));
    return s.s;
}

// Like deserialize_identifier, but returns a copy and refuses names containing NUL, which only an
// escape can produce.
JsonResult<std::string> Deserializer::deserialize_name() {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    if (peek != '"') return zeb::fail(peek_invalid_type("a string"));
    eat();
    Str s = ZEB_TRY(parse_str());
    if (auto ok = no_nul_in_name(s.s); !ok) return zeb::fail(fix_position(std::move(ok).error()));
    return std::string(s.s);
}

// The returned view may point into the scratch buffer, so it is valid only until the next string
// read.
JsonResult<std::string_view> Deserializer::deserialize_identifier(std::string_view expected) {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    if (peek != '"') return zeb::fail(peek_invalid_type(expected));
    eat();
    Str s = ZEB_TRY(parse_str());
    return s.s;
}

// Copies at once, so the result outlives later reads that reuse the scratch buffer.
JsonResult<std::string> Deserializer::deserialize_string(std::string_view expected) {
    std::string_view s = ZEB_TRY(deserialize_identifier(expected));
    return std::string(s);
}

// Accepts only the literals true and false; any other value is read past and named in an
// invalid-type error.
JsonResult<bool> Deserializer::deserialize_bool() {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    if (peek == 't') {
        eat();
        ZEB_TRY(parse_ident("rue"));
        return true;
    }
    if (peek == 'f') {
        eat();
        ZEB_TRY(parse_ident("alse"));
        return false;
    }
    return zeb::fail(peek_invalid_type("a boolean"));
}

namespace {

// A number's text as a message shows it: its first 40 bytes (all ASCII).
std::string shortened(std::string_view number) {
    if (number.size() <= 40) return std::string(number);
    return std::string(number.substr(0, 40)) + "...";
}

// Reads a number of any form; a value of another kind becomes an invalid-type error naming the
// expected type.
JsonResult<Number> read_number(Deserializer& de, std::string_view expected) {
    int peek = de.parse_whitespace();
    if (peek < 0) return zeb::fail(de.peek_error(code::kEofWhileParsingValue));
    if (peek == '-') {
        de.eat();
        return de.parse_integer(false);
    }
    if (peek >= '0' && peek <= '9') return de.parse_integer(true);
    return zeb::fail(de.peek_invalid_type(expected));
}

}  // namespace

// Integers are accepted as well and converted through as_f64.
JsonResult<double> Deserializer::deserialize_f64() {
    Number n = ZEB_TRY(read_number(*this, "f64"));
    return n.as_f64();
}

JsonResult<std::int64_t> Deserializer::deserialize_i64() {
    Number n = ZEB_TRY(read_number(*this, "i64"));
    // A double is refused even when it is whole, so 1.0 is not an i64 here; deserialize_whole_i64
    // uses the raw text for that case.
    if (n.type() == Number::Type::Float) return zeb::fail(fix_position(invalid_type(describe(n), "i64")));
    auto v = n.as_i64();
    if (!v) return zeb::fail(fix_position(invalid_value(describe(n), "i64")));
    return *v;
}

// Whitespace is skipped first so that the recorded start is the first byte of the number, giving
// whole_number the exact raw text.
JsonResult<std::int64_t> Deserializer::deserialize_whole_i64() {
    parse_whitespace();
    const std::size_t start = i_;
    Number n = ZEB_TRY(read_number(*this, "i64"));
    // whole_number sorts the number by its text and value into an in-range integer, an
    // out-of-range whole number or a fraction; only a fraction falls through to the invalid-type
    // error after the switch.
    const WholeNumber w = whole_number(n, slice(start));
    switch (w.kind) {
        case WholeNumber::Kind::Integer: return w.value;
        case WholeNumber::Kind::OutOfRange:
            return zeb::fail(fix_position(invalid_value(describe(n), "i64").with_explanation(
                "The number " + shortened(slice(start)) +
                    " is out of range: a 64-bit integer lies between -9223372036854775808 and 9223372036854775807.",
                {})));
        case WholeNumber::Kind::Fraction: break;
    }
    return zeb::fail(fix_position(invalid_type(describe(n), "i64")));
}

JsonResult<std::uint64_t> Deserializer::deserialize_unsigned(std::string_view expected, std::uint64_t max) {
    Number n = ZEB_TRY(read_number(*this, expected));
    if (n.type() == Number::Type::Float) return zeb::fail(fix_position(invalid_type(describe(n), expected)));
    // For expected "u8" with max 255: 300 and -1 give invalid-value errors, while 1.5 gives an
    // invalid-type error.
    if (n.type() == Number::Type::NegInt || n.raw_u64() > max)
        return zeb::fail(fix_position(invalid_value(describe(n), expected)));
    return n.raw_u64();
}

// Accepts only null; any other value is refused with an invalid-type error naming the expectation.
JsonResult<void> Deserializer::deserialize_unit(std::string_view expected) {
    int peek = parse_whitespace();
    if (peek < 0) return zeb::fail(peek_error(code::kEofWhileParsingValue));
    if (peek == 'n') {
        eat();
        return parse_ident("ull");
    }
    return zeb::fail(peek_invalid_type(expected));
}

// ---------------------------------------------------------------------------
// Entry points

JsonResult<Value> parse(std::string_view text) {
    // Parses exactly one JSON value from the whole text; anything but whitespace after it is an
    // error.
    Deserializer de(text);
    Value v = ZEB_TRY(de.deserialize_value());
    ZEB_TRY(de.end());
    return v;
}

namespace {

// Skips the four JSON whitespace bytes (space, newline, tab, carriage return) and returns the
// first index past them.
inline std::size_t skip_ws(const unsigned char* p, std::size_t len, std::size_t i) {
    while (i < len && (p[i] == ' ' || p[i] == '\n' || p[i] == '\t' || p[i] == '\r')) ++i;
    return i;
}

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The common case of an observation, read in one tight pass: an object of
// unescaped keys and scalar values. Returns false as soon as the text leaves
// that case (any error, an escape, a nested value, an integer of 20 digits or
// more); the caller then reads the text again with the full reader, which
// gives the same result or the exact error.
bool fast_object_into(const unsigned char* p, std::size_t len, ObjectMap& out) {
    // Any leading or trailing non-whitespace, or any first byte other than '{', gives up to the
    // full reader.
    std::size_t i = skip_ws(p, len, 0);
    if (i >= len || p[i] != '{') return false;
    i = skip_ws(p, len, i + 1);
    // An empty object must still be followed only by whitespace up to the end.
    if (i < len && p[i] == '}') return skip_ws(p, len, i + 1) == len;
    // An object of millions of members takes seconds to read: a cancel is
    // honoured every 4096 members.
    zeb::checks::Ticker ticker;
    while (true) {
        ticker.tick();
        // Key.
        if (i >= len || p[i] != '"') return false;
        const std::size_t ks = ++i;
        // Key bytes are ORed so that the UTF-8 check runs only when some byte has its high bit
        // set.
        unsigned char high = 0;
        while (true) {
            if (i >= len) return false;
            const unsigned char c = p[i];
            if (c == '"') break;
            if (c == '\\' || c < 0x20) return false;
            high |= c;
            ++i;
        }
        // Raw control bytes and escapes are already refused, so a key that passes is the input
        // text itself and never contains NUL; the map keeps a view into the input.
        if ((high & 0x80) && !valid_utf8(p + ks, i - ks)) return false;
        const std::string_view key(reinterpret_cast<const char*>(p) + ks, i - ks);
        i = skip_ws(p, len, i + 1);
        if (i >= len || p[i] != ':') return false;
        i = skip_ws(p, len, i + 1);
        if (i >= len) return false;
        // Value.
        const std::size_t vs = i;
        // Each value's raw text runs from its first byte to the current index, so this is called
        // only after the index has passed the value.
        const auto raw = [&] { return std::string_view(reinterpret_cast<const char*>(p) + vs, i - vs); };
        ValueRef v;
        const unsigned char c = p[i];
        if (c == 't') {
            // Literals are matched only by their letters, so "nullx" passes here and then fails at
            // the separator check below.
            if (len - i < 4 || std::memcmp(p + i, "true", 4) != 0) return false;
            i += 4;
            v = ValueRef::boolean(true, raw());
        } else if (c == 'f') {
            if (len - i < 5 || std::memcmp(p + i, "false", 5) != 0) return false;
            i += 5;
            v = ValueRef::boolean(false, raw());
        } else if (c == 'n') {
            if (len - i < 4 || std::memcmp(p + i, "null", 4) != 0) return false;
            i += 4;
            v = ValueRef::null(raw());
        } else if (c == '"') {
            ++i;
            high = 0;
            while (true) {
                if (i >= len) return false;
                const unsigned char d = p[i];
                if (d == '"') break;
                if (d == '\\' || d < 0x20) return false;
                high |= d;
                ++i;
            }
            // Only the string body is checked, not its quotes; the raw text kept includes both
            // quotes.
            if ((high & 0x80) && !valid_utf8(p + vs + 1, i - vs - 1)) return false;
            ++i;
            v = ValueRef::composite(Kind::String, raw());
        } else if (c == '-' || is_digit(c)) {
            const bool neg = c == '-';
            if (neg) ++i;
            const std::size_t ds = i;
            if (i >= len) return false;
            std::uint64_t sig = 0;
            if (p[i] == '0') {
                ++i;
                if (i < len && is_digit(p[i])) return false;
            } else if (is_digit(p[i])) {
                while (i < len && is_digit(p[i])) {
                    // Twenty or more digits give up; 19 digits are at most 9999999999999999999,
                    // which is below UINT64_MAX, so sig never overflows here.
                    if (i - ds >= 19) return false;
                    sig = sig * 10 + (p[i] - '0');
                    ++i;
                }
            } else {
                return false;
            }
            if (i < len && (p[i] == '.' || p[i] == 'e' || p[i] == 'E')) {
                if (p[i] == '.') {
                    ++i;
                    const std::size_t fs = i;
                    while (i < len && is_digit(p[i])) ++i;
                    if (i == fs) return false;
                }
                if (i < len && (p[i] == 'e' || p[i] == 'E')) {
                    ++i;
                    if (i < len && (p[i] == '+' || p[i] == '-')) ++i;
                    const std::size_t es = i;
                    while (i < len && is_digit(p[i])) ++i;
                    // Exponents longer than six digits give up to the full reader, which handles
                    // huge exponents and zero significands.
                    if (i == es || i - es > 6) return false;
                }
                double d = 0.0;
                auto r = std::from_chars(reinterpret_cast<const char*>(p) + ds, reinterpret_cast<const char*>(p) + i, d,
                                         std::chars_format::general);
                // Any conversion error or an infinite result gives up, so the full reader produces
                // the exact error or its own rounding.
                if (r.ec != std::errc() || std::isinf(d)) return false;
                v = ValueRef::number(Number::from_f64(neg ? -d : d), raw());
            } else if (!neg) {
                v = ValueRef::number(Number::pos_int(sig), raw());
            } else if (sig == 0) {
                v = ValueRef::number(Number::from_f64(-0.0), raw());
            } else if (sig <= (std::uint64_t{1} << 63)) {
                v = ValueRef::number(Number::neg_int(static_cast<std::int64_t>(~sig + 1)), raw());
            } else {
                v = ValueRef::number(Number::from_f64(-static_cast<double>(sig)), raw());
            }
        } else {
            return false;
        }
        // The integer cases below mirror parse_number, so both paths give the same Number for the
        // same text.
        out.insert_or_assign(key, v);
        // Separator.
        i = skip_ws(p, len, i);
        if (i >= len) return false;
        if (p[i] == ',') {
            i = skip_ws(p, len, i + 1);
            continue;
        }
        if (p[i] != '}') return false;
        // The object must be followed only by whitespace, as parse's end() check requires.
        return skip_ws(p, len, i + 1) == len;
    }
}

}  // namespace

JsonResult<void> parse_object_into(std::string_view text, ObjectMap& out) {
    out.clear();
    // A success from the fast path is final. On failure, the map may hold members from before the
    // point where it gave up.
    if (fast_object_into(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out)) return {};
    // Clears those partial members so the full reader starts from an empty map.
    out.clear();
    Deserializer de(text);
    int peek = de.parse_whitespace();
    if (peek < 0) return zeb::fail(de.peek_error(code::kEofWhileParsingValue));
    if (peek != '{') return zeb::fail(de.peek_invalid_type("a map"));
    ZEB_TRY(de.enter());
    de.eat();
    JsonResult<void> ret = [&]() -> JsonResult<void> {
        bool first = true;
        zeb::checks::Ticker ticker;
        while (ZEB_TRY(de.next_key(first))) {
            ticker.tick();
            Deserializer::Str key = ZEB_TRY(de.map_key());
            // A borrowed key points into the input, which stays valid after the value is read, so
            // it can be stored as a view without a copy.
            if (key.borrowed) {
                ZEB_TRY(de.parse_object_colon());
                out.insert_or_assign(key.s, ZEB_TRY(de.deserialize_value_ref()));
                continue;
            }
            // Decoded into the reader's scratch: copied before the value
            // is read, and kept by the map.
            ZEB_TRY(no_nul_in_name(key.s));
            // Copied before the colon and value are read, since reading a string value clears the
            // scratch buffer the key lives in.
            std::string owned(key.s);
            ZEB_TRY(de.parse_object_colon());
            out.insert_or_assign_owned(std::move(owned), ZEB_TRY(de.deserialize_value_ref()));
        }
        return {};
    }();
    de.leave();
    auto end = de.end_map();
    // Errors from the loop may lack a position (the NUL check builds none), so the current
    // position is added; the element error is preferred over the closing one.
    if (!ret) return zeb::fail(de.fix_position(std::move(ret).error()));
    if (!end) return zeb::fail(std::move(end).error());
    // After the closing brace, only whitespace may remain.
    return de.end();
}

}  // namespace zeb::json
