// Values, the observation map and the compact writer.
//
// The writer is our own for the same reason as the reader: the stored texts
// are fixed byte for byte (the decimal layout of doubles, with its switch to
// exponents below 1e-5 and from 1e16, and the escapes used in strings), and
// the libraries at hand lay doubles out differently. The digits themselves
// come from std::to_chars.
#include "zebx/pure/json.hpp"

#include "zebx/pure/checks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zeb::json {

// Maps the reader's error text to a SQLSTATE. Any other text, including a different wording of the
// same error, is treated as invalid input.
int JsonError::sqlstate() const noexcept {
    // The reader's texts (json_reader.hpp, code::).
    if (text_ == "recursion limit exceeded") return zeb::sqlstate::kStatementTooComplex;
    if (text_ == "value limit exceeded") return zeb::sqlstate::kProgramLimitExceeded;
    return zeb::sqlstate::kInvalidTextRepresentation;
}

std::string JsonError::message() const {
    if (line_ == 0) return text_;
    std::string s = text_;
    s += " at line ";
    s += std::to_string(line_);
    s += " column ";
    s += std::to_string(column_);
    return s;
}

// ---------------------------------------------------------------------------
// Numbers and values

double Number::as_f64() const noexcept {
    switch (type_) {
        case Type::PosInt: return static_cast<double>(u_);
        case Type::NegInt: return static_cast<double>(i_);
        case Type::Float: return d_;
    }
    return 0.0;
}

std::optional<std::int64_t> Number::as_i64() const noexcept {
    switch (type_) {
        case Type::PosInt:
            // Unsigned values above INT64_MAX have no signed form.
            if (u_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u_);
            return std::nullopt;
        case Type::NegInt: return i_;
        case Type::Float: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Number::as_u64() const noexcept {
    if (type_ == Type::PosInt) return u_;
    return std::nullopt;
}

// Equality requires the same kind of number, so the integer 1 and the double 1.0 differ, and a NaN
// never equals itself.
bool Number::operator==(const Number& o) const noexcept {
    if (type_ != o.type_) return false;
    switch (type_) {
        case Type::PosInt: return u_ == o.u_;
        case Type::NegInt: return i_ == o.i_;
        case Type::Float: return d_ == o.d_;
    }
    return false;
}

// Classifies a number as a whole int64, a fraction, or out of range. Numbers read as integers are
// taken directly. A number read as a double is judged from its text rather than from the rounded
// double, so 1e2 counts as 100 and 1.5 as a fraction. Trace of -12.50e2: the digits 1, 2, 5, 0
// leave scale -2, the exponent 2 brings it to 0, the trailing 0 after the last non-zero digit adds
// 1, and 125 times 10 gives -1250.
WholeNumber whole_number(const Number& n, std::string_view text) noexcept {
    using K = WholeNumber::Kind;
    if (n.type() == Number::Type::NegInt) return {K::Integer, n.raw_i64()};
    if (n.type() == Number::Type::PosInt) {
        if (auto v = n.as_i64()) return {K::Integer, *v};
        return {K::OutOfRange, 0};
    }
    // A number read as a double: its digits d1..dk (integer and fraction
    // parts together, without leading and trailing zeros) and the power of
    // ten that scales them, from the text.
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::int64_t scale = 0;  // value = (all digits read) * 10^scale
    std::size_t first = std::string_view::npos, last = 0;
    auto take = [&](char c, bool fraction) {
        if (fraction) --scale;
        if (c != '0' && first == std::string_view::npos) first = i;
        if (c != '0') last = i;
    };
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) take(text[i], false);
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) take(text[i], true);
    if (first == std::string_view::npos) return {K::Integer, 0};  // 0, -0, 0.0e7
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        // Saturated: far beyond any text's length either way.
        std::int64_t exp = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            exp = std::min<std::int64_t>(exp * 10 + (text[i] - '0'), std::int64_t{1} << 40);
        scale += exp_negative ? -exp : exp;
    }
    // The digits from the first to the last non-zero one (a '.' between them
    // is skipped below); the zeros after the last one move into the scale.
    const std::string_view digits = text.substr(first, last - first + 1);
    std::int64_t trailing = 0;  // digits after `last`, the point not counted
    for (std::size_t j = last + 1; j < text.size() && (text[j] == '.' || (text[j] >= '0' && text[j] <= '9')); ++j)
        if (text[j] != '.') ++trailing;
    scale += trailing;
    // A negative scale here means a non-zero digit lies after the point, as in 1.50 (digits 15,
    // scale -1).
    if (scale < 0) return {K::Fraction, 0};
    std::size_t significant = 0;
    for (char c : digits)
        if (c != '.') ++significant;
    // 2^63 has 19 digits.
    if (static_cast<std::int64_t>(significant) + scale > 19) return {K::OutOfRange, 0};
    unsigned __int128 v = 0;
    for (char c : digits)
        if (c != '.') v = v * 10 + static_cast<unsigned>(c - '0');
    for (std::int64_t k = 0; k < scale; ++k) v *= 10;
    // A negative value's magnitude may be one more than INT64_MAX, so -9223372036854775808 fits.
    // The two's-complement negation below builds it without signed overflow.
    const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
    if (v > limit) return {K::OutOfRange, 0};
    if (!negative) return {K::Integer, static_cast<std::int64_t>(v)};
    return {K::Integer, static_cast<std::int64_t>(~static_cast<std::uint64_t>(v) + 1)};
}

// Searches from the last member backward, so when a key repeats, its last value is the one found.
const Value* Value::find(std::string_view key) const noexcept {
    const Object* o = as_object();
    if (!o) return nullptr;
    for (auto it = o->rbegin(); it != o->rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Observation map

std::uint32_t ObjectMap::hash_of(std::string_view key) noexcept {
    // Names are short: the first and last eight bytes (or the bytes of a
    // shorter name) with the length, mixed by one multiplication.
    const std::size_t n = key.size();
    const char* s = key.data();
    std::uint64_t a = 0, b = 0;
    // For lengths 9 to 15 the two 8-byte reads overlap, and for lengths 5 to 7 the two 4-byte
    // reads do. Mixing in the length separates names whose sampled bytes agree.
    if (n >= 8) {
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
    } else if (n >= 4) {
        std::uint32_t x, y;
        std::memcpy(&x, s, 4);
        std::memcpy(&y, s + n - 4, 4);
        a = x;
        b = y;
    } else if (n > 0) {
        a = static_cast<unsigned char>(s[0]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(s[n / 2])) << 8) |
            (static_cast<std::uint64_t>(static_cast<unsigned char>(s[n - 1])) << 16);
    }
    const unsigned __int128 m = static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ull) *
                                static_cast<unsigned __int128>(b ^ (0xC2B2AE3D27D4EB4Full + n));
    // The two halves of the 128-bit product are xored together and then folded down to 32 bits.
    const std::uint64_t h = static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Slots keep their storage and are only marked unused. Owned keys are dropped even when the map is
// already empty.
void ObjectMap::clear() noexcept {
    owned_keys_.clear();
    if (size_ == 0) return;
    for (Slot& s : slots_) s.used = false;
    size_ = 0;
}

// Rounds the capacity up to a power of two that is at least twice n and at least 8, then rehashes
// every entry; reserve(5) gives 16 slots. The new table is never more than half full, so
// reinsertion never triggers another grow.
void ObjectMap::reserve(std::size_t n) {
    std::size_t want = 8;
    while (want < n * 2) want *= 2;
    if (want <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(want, Slot{});
    size_ = 0;
    for (const Slot& s : old)
        if (s.used) insert_or_assign(s.key, s.value);
}

// An empty map starts at 8 slots; otherwise reserving the current slot count doubles it, for
// example from 8 to 16.
void ObjectMap::grow() { reserve(slots_.empty() ? 4 : slots_.size()); }

void ObjectMap::insert_or_assign(std::string_view key, const ValueRef& value) {
    // Keeping the load at or below one half guarantees that the probe below finds a free slot. The
    // power-of-two size lets the mask replace a modulo.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::uint32_t h = hash_of(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (!s.used) {
            s.key = key;
            s.value = value;
            s.hash = h;
            s.used = true;
            ++size_;
            return;
        }
        // The stored hash is compared first, so most mismatches skip the key comparison. A
        // matching key keeps its slot and only takes the new value.
        if (s.hash == h && s.key == key) {
            s.value = value;
            return;
        }
    }
}

// Each key gets its own heap string, whose bytes stay at one address while owned_keys_ grows and
// remain until clear.
void ObjectMap::insert_or_assign_owned(std::string key, const ValueRef& value) {
    owned_keys_.push_back(std::make_unique<std::string>(std::move(key)));
    insert_or_assign(*owned_keys_.back(), value);
}

const ValueRef* ObjectMap::find(std::string_view key) const noexcept {
    // The size check also covers a map with no slots, where the mask would wrap. Entries are never
    // removed one by one, so probing can stop at the first unused slot.
    if (size_ == 0) return nullptr;
    const std::uint32_t h = hash_of(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.used) return nullptr;
        if (s.hash == h && s.key == key) return &s.value;
    }
}

// ---------------------------------------------------------------------------
// Writing

void append_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // std::to_chars in scientific form gives the shortest digits that read
    // back to the same value; they are laid out here as plain decimals for
    // decimal exponents from -5 to 15 (with ".0" for integral values), and
    // as "d.ddde[-]x" outside that range.
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    // The sign is written separately so the digit layout below sees only a magnitude; -0.0 comes
    // out as -0.0.
    if (!s.empty() && s[0] == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const std::size_t epos = s.find('e');
    std::string_view mant = s.substr(0, epos);
    int exp = 0;
    // from_chars does not accept a leading '+', so it is skipped here; a '-' is parsed as part of
    // the number.
    std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+'), s.data() + s.size(), exp);
    char digits[32];
    std::size_t n = 0;
    for (char c : mant)
        if (c != '.') digits[n++] = c;
    if (n == 1 && digits[0] == '0') {
        out += "0.0";
        return;
    }
    // value = 0.d1d2...dn * 10^kk
    const int kk = exp + 1;
    const int len = static_cast<int>(n);
    // Integral values: 100 has the single digit 1 and kk 3, so two zeros are padded and it is
    // written 100.0. The bound of 16 keeps 1e16 and above in exponent form.
    if (0 <= kk - len && kk <= 16) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(kk - len), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits + kk, n - static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, n);
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

void append_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x20 upward, except the quote and the backslash, are copied in runs. Bytes
        // above 0x7f pass through unchanged, so UTF-8 is not escaped.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

// has_elem_ holds one flag per open container, set once that container has an element, so a comma
// goes before every element except the first. The value right after a key gets no comma, and
// neither does a top-level value.
void Writer::sep() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_elem_.empty()) {
        if (has_elem_.back()) out_ += ',';
        has_elem_.back() = true;
    }
}

void Writer::null() { sep(); out_ += "null"; }
void Writer::boolean(bool b) { sep(); out_ += b ? "true" : "false"; }

void Writer::u64(std::uint64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f64(double v) { sep(); append_f64(out_, v); }
void Writer::string(std::string_view s) { sep(); append_string(out_, s); }

void Writer::begin_object() { sep(); out_ += '{'; has_elem_.push_back(false); }
// Each end must match the latest begin, because it pops that container's flag.
void Writer::end_object() { has_elem_.pop_back(); out_ += '}'; }
void Writer::begin_array() { sep(); out_ += '['; has_elem_.push_back(false); }
void Writer::end_array() { has_elem_.pop_back(); out_ += ']'; }

void Writer::key(std::string_view k) {
    sep();
    append_string(out_, k);
    out_ += ':';
    after_key_ = true;
}

void Writer::value(const Value& v) {
    // A value's depth is its data's: the recursion checks the stack.
    zeb::checks::stack();
    switch (v.kind()) {
        case Kind::Null: null(); break;
        case Kind::Bool: boolean(*v.as_bool()); break;
        case Kind::Number: {
            const Number& n = *v.as_number();
            switch (n.type()) {
                case Number::Type::PosInt: u64(n.raw_u64()); break;
                case Number::Type::NegInt: i64(n.raw_i64()); break;
                case Number::Type::Float: f64(n.raw_f64()); break;
            }
            break;
        }
        case Kind::String: string(*v.as_string()); break;
        case Kind::Array:
            begin_array();
            for (const Value& e : *v.as_array()) value(e);
            end_array();
            break;
        case Kind::Object:
            begin_object();
            // Members are written in the object's own order, each key followed directly by its
            // value.
            for (const auto& [k, e] : *v.as_object()) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

std::string to_string(const Value& v) {
    std::string s;
    Writer w(s);
    w.value(v);
    return s;
}

namespace {

void append_pretty(std::string& out, const Value& v, std::size_t indent, std::size_t depth) {
    zeb::checks::stack();
    const bool is_array = v.kind() == Kind::Array;
    // Scalars and empty containers use the compact form, so an empty array stays [].
    if ((!is_array && v.kind() != Kind::Object) || (is_array && v.as_array()->empty()) ||
        (!is_array && v.as_object()->empty())) {
        out += to_string(v);
        return;
    }
    auto new_line = [&](std::size_t level) {
        out += '\n';
        out.append(level * indent, ' ');
    };
    out += is_array ? '[' : '{';
    bool first = true;
    // With indent 2, {"a":[1]} becomes {, then a line with two spaces and "a": [, a line with four
    // spaces and 1, and finally ] and } each on its own line at their level.
    auto element = [&](const std::string* key, const Value& e) {
        if (!first) out += ',';
        first = false;
        new_line(depth + 1);
        if (key != nullptr) {
            append_string(out, *key);
            out += ": ";
        }
        append_pretty(out, e, indent, depth + 1);
    };
    if (is_array) {
        for (const Value& e : *v.as_array()) element(nullptr, e);
    } else {
        for (const auto& [k, e] : *v.as_object()) element(&k, e);
    }
    new_line(depth);
    out += is_array ? ']' : '}';
}

}  // namespace

// Indent 0 still breaks lines but indents nothing.
std::string to_pretty_string(const Value& v, std::size_t indent) {
    std::string s;
    append_pretty(s, v, indent, 0);
    return s;
}

}  // namespace zeb::json
