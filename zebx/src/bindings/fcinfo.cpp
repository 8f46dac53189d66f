/*
 * Builds the error values and typed argument readers for a server function-call frame.
 * FunctionCallInfoError factories record a kind plus numeric, text or source fields, which
 * sqlstate() and message() map to a code and a text. ZebFunctionCallInfo::make wraps a non-null
 * raw frame, and get_n_arg checks the argument count and index before the typed getters
 * reinterpret the datum. Byte and text arguments go through detoast_bytes, which detoasts in the
 * caller's memory context and hands any copy to a PFreeOnDrop, so it is freed when the returned
 * value is dropped. The converters repeat the same checks but wrap each failure as ConvertError
 * with the argument index.
 */
#include "zebx/bindings/pg.hpp"

#include <cstring>

#include "zebx/bindings/fcinfo.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"

namespace zeb {

// ---------------------------------------------------------------- errors

FunctionCallInfoError FunctionCallInfoError::negative_arg_size(long n) {
    FunctionCallInfoError e(Kind::NegativeArgSize);
    e.n_ = n;
    return e;
}
// m_ is the requested index and n_ the frame's nargs; index 3 on a two-argument frame reports
// position 3 and max 2.
FunctionCallInfoError FunctionCallInfoError::argument_number_overflow(std::size_t specified, long max) {
    FunctionCallInfoError e(Kind::ArgumentNumberOverflow);
    e.m_ = specified;
    e.n_ = max;
    return e;
}
FunctionCallInfoError FunctionCallInfoError::utf8(Utf8Error source) {
    FunctionCallInfoError e(Kind::UTF8DecodingError);
    // Held through a shared pointer, so copies of this error share one source object.
    e.source_ = std::make_shared<Utf8Error>(source);
    return e;
}
FunctionCallInfoError FunctionCallInfoError::arg_is_null(std::size_t n) {
    FunctionCallInfoError e(Kind::ArgIsNull);
    e.m_ = n;
    return e;
}
FunctionCallInfoError FunctionCallInfoError::arg_is_incorrect(std::size_t n, std::string value,
                                                              std::string correct) {
    FunctionCallInfoError e(Kind::ArgIsIncorrect);
    e.m_ = n;
    e.s1_ = std::move(value);
    e.s2_ = std::move(correct);
    return e;
}
FunctionCallInfoError FunctionCallInfoError::fcall_info_is_null() {
    return FunctionCallInfoError(Kind::FCallInfoIsNull);
}
FunctionCallInfoError FunctionCallInfoError::fcall_meta_is_null() {
    return FunctionCallInfoError(Kind::FCallMetaIsNull);
}
FunctionCallInfoError FunctionCallInfoError::varlena(varlenas::Error source) {
    FunctionCallInfoError e(Kind::VarlenaError);
    e.source_ = std::make_shared<varlenas::Error>(std::move(source));
    return e;
}
FunctionCallInfoError FunctionCallInfoError::query_id(std::string msg) {
    FunctionCallInfoError e(Kind::QueryIdError);
    e.s1_ = std::move(msg);
    return e;
}
FunctionCallInfoError FunctionCallInfoError::convert(std::size_t index, BoxedError source) {
    FunctionCallInfoError e(Kind::ConvertError);
    e.m_ = index;
    e.source_ = std::shared_ptr<Error>(std::move(source));
    return e;
}

// The kinds that wrap a source error (VarlenaError, ConvertError) return kNone rather than a code
// of their own.
int FunctionCallInfoError::sqlstate() const noexcept {
    switch (kind_) {
        case Kind::ArgIsNull: return sqlstate::kNullValueNotAllowed;
        case Kind::ArgIsIncorrect: return sqlstate::kInvalidParameterValue;
        case Kind::UTF8DecodingError: return sqlstate::kCharacterNotInRepertoire;
        case Kind::VarlenaError:
        case Kind::ConvertError: return sqlstate::kNone;
        case Kind::NegativeArgSize:
        case Kind::ArgumentNumberOverflow:
        case Kind::FCallInfoIsNull:
        case Kind::FCallMetaIsNull:
        case Kind::QueryIdError: return sqlstate::kExternalRoutineException;
    }
    // Reached only if kind_ holds a value outside the listed enumerators.
    return sqlstate::kNone;
}

std::string FunctionCallInfoError::message() const {
    switch (kind_) {
        case Kind::NegativeArgSize: return "Negative number of arguments: " + std::to_string(n_) + ".";
        case Kind::ArgumentNumberOverflow:
            return "The argument position is too large. Argument position: " + std::to_string(m_) +
                   ". Max position: " + std::to_string(n_) + ".";
        case Kind::UTF8DecodingError: return "UTF-8 decoding error";
        // m_ is the zero-based index exactly as passed to the getter.
        case Kind::ArgIsNull: return "Argument " + std::to_string(m_) + " value is NULL.";
        case Kind::ArgIsIncorrect:
            return "Argument " + std::to_string(m_) + " value '" + s1_ +
                   "' is incorrect. Should be one of '" + s2_ + "'.";
        case Kind::FCallInfoIsNull: return "Raw `FunctionCallInfo` pointer is NULL.";
        case Kind::FCallMetaIsNull: return "FunctionCallInfo meta is NULL.";
        case Kind::VarlenaError: return "Varlena error";
        case Kind::QueryIdError: return "[QueryIdError] " + s1_;
        case Kind::ConvertError: return "Could not convert argument " + std::to_string(m_);
    }
    return {};
}

// ---------------------------------------------------------------- PFreeOnDrop

PFreeOnDrop& PFreeOnDrop::operator=(PFreeOnDrop&& o) noexcept {
    // The self-move guard keeps the pointer from being freed and then kept. The current allocation
    // is freed before o's is taken, and o.p_ is cleared so that only one destructor frees it.
    if (this != &o) {
        if (p_ != nullptr) pfree(p_);
        p_ = o.p_;
        owner_ = o.owner_;
        o.p_ = nullptr;
    }
    return *this;
}

PFreeOnDrop::~PFreeOnDrop() {
    if (p_ != nullptr) pfree(p_);
}

// ---------------------------------------------------------------- frame

Result<ZebFunctionCallInfo, FunctionCallInfoError> ZebFunctionCallInfo::make(FunctionCallInfoBaseData* raw) {
    // A null frame becomes an error value rather than a fault.
    if (raw == nullptr) return fail(FunctionCallInfoError::fcall_info_is_null());
    return ZebFunctionCallInfo(raw);
}

long ZebFunctionCallInfo::nargs() const noexcept { return raw_->nargs; }

// The isnull flag on the frame marks the result as NULL; the 0 datum carries no value.
RawDatum ZebFunctionCallInfo::return_null() const noexcept {
    raw_->isnull = true;
    return 0;
}

// nargs is checked for a negative value before the cast, since -1 would otherwise become a huge
// bound. A null argument is an error only when flinfo is present and strict; otherwise it is an ok
// result holding an empty optional.
ArgResult<RawDatum> ZebFunctionCallInfo::get_n_arg(std::size_t index) const {
    const long n = raw_->nargs;
    if (n < 0) return fail(FunctionCallInfoError::negative_arg_size(n));
    if (index >= static_cast<std::size_t>(n))
        return fail(FunctionCallInfoError::argument_number_overflow(index, n));
    const NullableDatum& a = raw_->args[index];
    if (a.isnull) {
        if (raw_->flinfo != nullptr && raw_->flinfo->fn_strict)
            return fail(FunctionCallInfoError::arg_is_null(index));
        return std::optional<RawDatum>{};
    }
    return std::optional<RawDatum>{static_cast<RawDatum>(a.value)};
}

// Reads one argument without keeping a wrapper around, passing on a null-frame error unchanged.
ArgResult<RawDatum> one_shot(FunctionCallInfoBaseData* raw, std::size_t index) {
    auto h = ZebFunctionCallInfo::make(raw);
    if (!h.ok()) return fail(std::move(h).error());
    return h->get_n_arg(index);
}

ArgResult<std::int64_t> ZebFunctionCallInfo::getarg_bigint(std::size_t index) const {
    auto d = get_n_arg(index);
    if (!d.ok()) return fail(std::move(d).error());
    // Three outcomes: an error, an ok result holding an empty optional for SQL NULL, or the
    // datum's bits reinterpreted as a signed 64-bit value.
    if (!d.value()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{static_cast<std::int64_t>(*d.value())};
}

ArgResult<std::uint64_t> ZebFunctionCallInfo::getarg_ubigint(std::size_t index) const {
    auto d = get_n_arg(index);
    if (!d.ok()) return fail(std::move(d).error());
    if (!d.value()) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(*d.value())};
}

ArgResult<CStrView> ZebFunctionCallInfo::getarg_c_str(std::size_t index) const {
    auto d = get_n_arg(index);
    if (!d.ok()) return fail(std::move(d).error());
    if (!d.value()) return std::optional<CStrView>{};
    // The datum is a pointer to a NUL-terminated string, and the length counts the terminator, so
    // "abc" gives 4.
    const char* p = reinterpret_cast<const char*>(*d.value());
    return std::optional<CStrView>{CStrView{p, std::strlen(p) + 1}};
}

namespace {

// Detoast into the caller's context and decode; the copy (if any) is owned by
// the result and freed on every failure before returning.
Result<BytesArg, varlenas::Error> detoast_bytes(RawDatum d, bool& null_result) {
    struct varlena* orig = reinterpret_cast<struct varlena*>(d);
    MemoryContext owner_context = caller_context();
    struct varlena* v = nullptr;
    {
        // The scope switches to owner_context only around the detoast, so any copy it makes lives
        // in the same context that PFreeOnDrop records.
        MemoryContextScope in(owner_context);
        v = pg_guard([&] { return pg_detoast_datum(orig); });
    }
    // Lets callers report a null detoast as ArgIsNull instead of as a varlena error.
    null_result = v == nullptr;
    if (v == nullptr) return fail(varlenas::Error::null_pointer());
    std::optional<PFreeOnDrop> owner;
    // When no copy was needed the detoast returns orig itself; only a new copy gets an owner, so
    // the caller's datum is never freed here.
    if (v != orig) owner.emplace(v, owner_context);
    auto dec = varlenas::decode(v);
    // On a decode failure the optional owner goes out of scope and frees the copy before the error
    // returns.
    if (!dec.ok()) return fail(std::move(dec).error());
    // The view points into v, so it stays valid only while the owner moved into BytesArg lives.
    return BytesArg{std::string_view(reinterpret_cast<const char*>(dec->payload), dec->len),
                    std::move(owner)};
}

}  // namespace

ArgResult<BytesArg> ZebFunctionCallInfo::getarg_bytes(std::size_t index) const {
    auto d = get_n_arg(index);
    if (!d.ok()) return fail(std::move(d).error());
    if (!d.value()) return std::optional<BytesArg>{};
    bool null_result = false;
    auto b = detoast_bytes(*d.value(), null_result);
    // null_result is tested before b.ok() because a null detoast also yields a failed b.
    if (null_result) return fail(FunctionCallInfoError::arg_is_null(index));
    if (!b.ok()) return fail(FunctionCallInfoError::varlena(std::move(b).error()));
    return std::optional<BytesArg>{std::move(b).value()};
}

ArgResult<BytesArg> ZebFunctionCallInfo::getarg_string_utf8(std::size_t index) const {
    auto b = getarg_bytes(index);
    // An error or a NULL argument passes through unchanged; only a present value is checked as
    // UTF-8.
    if (!b.ok() || !b.value()) return b;
    if (auto err = check_utf8(b.value()->bytes)) return fail(FunctionCallInfoError::utf8(*err));
    return b;
}

// ---------------------------------------------------------------- converters

namespace {
class OutOfRange final : public Error {
public:
    std::string message() const override { return "out of range integral type conversion attempted"; }
    int sqlstate() const noexcept override { return sqlstate::kNumericValueOutOfRange; }
};
}  // namespace

Result<std::int32_t, FunctionCallInfoError> Int4ArgumentDatumConverter::convert(
    RawDatum d, const ZebFunctionCallInfo&, std::size_t index) const {
    // The datum is read both as int64 and as its low 32 bits taken as int32; the two match only
    // when the value sign-extends from 32 bits. Datum 0xFFFFFFFFFFFFFFFF gives -1 both ways and
    // passes, while 0xFFFFFFFF gives 4294967295 against -1 and fails.
    auto wide = static_cast<std::int64_t>(d);
    auto narrow = static_cast<std::int32_t>(static_cast<std::uint32_t>(d & 0xffffffffu));
    if (static_cast<std::int64_t>(narrow) != wide)
        return fail(FunctionCallInfoError::convert(index, box<OutOfRange>()));
    return narrow;
}

// Follows the same path as getarg_string_utf8, but every failure carries the argument index as
// ConvertError, and the owner moves into Text so its view stays valid.
Result<Text, FunctionCallInfoError> TextArgumentDatumConverter::convert(
    RawDatum d, const ZebFunctionCallInfo&, std::size_t index) const {
    bool null_result = false;
    auto b = detoast_bytes(d, null_result);
    if (null_result) return fail(FunctionCallInfoError::arg_is_null(index));
    if (!b.ok())
        return fail(FunctionCallInfoError::convert(index, box<varlenas::Error>(std::move(b).error())));
    if (auto err = check_utf8(b->bytes))
        return fail(FunctionCallInfoError::convert(index, box<Utf8Error>(*err)));
    return Text{b->bytes, std::move(b->owner)};
}

}  // namespace zeb
