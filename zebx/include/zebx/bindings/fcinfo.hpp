// The function-call frame: argument access through ZebFunctionCallInfo, the
// converters to typed values, and PFreeOnDrop, the owner of detoasted copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"
#include "zebx/pure/utf8.hpp"
#include "zebx/pure/varlena_layout.hpp"

extern "C" {
struct FunctionCallInfoBaseData;
struct MemoryContextData;
}

namespace zeb {

using RawDatum = std::uintptr_t;  // the server's Datum

class FunctionCallInfoError final : public Error {
public:
    enum class Kind {
        NegativeArgSize,
        ArgumentNumberOverflow,
        UTF8DecodingError,
        ArgIsNull,
        ArgIsIncorrect,
        FCallInfoIsNull,
        FCallMetaIsNull,
        VarlenaError,
        QueryIdError,
        ConvertError,
    };
    static FunctionCallInfoError negative_arg_size(long n);
    static FunctionCallInfoError argument_number_overflow(std::size_t specified, long max);
    static FunctionCallInfoError utf8(Utf8Error source);
    static FunctionCallInfoError arg_is_null(std::size_t n);
    static FunctionCallInfoError arg_is_incorrect(std::size_t n, std::string value, std::string correct);
    static FunctionCallInfoError fcall_info_is_null();
    static FunctionCallInfoError fcall_meta_is_null();
    static FunctionCallInfoError varlena(varlenas::Error source);
    static FunctionCallInfoError query_id(std::string msg);
    static FunctionCallInfoError convert(std::size_t index, BoxedError source);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    const Error* cause() const noexcept override { return source_.get(); }
    // A NULL or malformed argument is the caller's; a frame that does not
    // match the function's declaration is the installation's fault (38000);
    // conversions and varlena failures take the code of their cause.
    int sqlstate() const noexcept override;

    FunctionCallInfoError(FunctionCallInfoError&&) = default;
    FunctionCallInfoError& operator=(FunctionCallInfoError&&) = default;

private:
    explicit FunctionCallInfoError(Kind k) : kind_(k) {}
    Kind kind_;
    long n_ = 0;
    std::size_t m_ = 0;
    std::string s1_, s2_;
    std::shared_ptr<Error> source_;
};

// Owns one address allocated in `owner`; pfree on destruction. The owner
// must outlive this object: argument copies are made in the caller's context
// (zeb::caller_context()), which outlives every SPI connection of the call.
class PFreeOnDrop {
public:
    PFreeOnDrop(void* p, MemoryContextData* owner) noexcept : p_(p), owner_(owner) {}
    PFreeOnDrop(PFreeOnDrop&& o) noexcept : p_(o.p_), owner_(o.owner_) { o.p_ = nullptr; }
    PFreeOnDrop& operator=(PFreeOnDrop&& o) noexcept;
    PFreeOnDrop(const PFreeOnDrop&) = delete;
    PFreeOnDrop& operator=(const PFreeOnDrop&) = delete;
    ~PFreeOnDrop();
    void* get() const noexcept { return p_; }
    MemoryContextData* owner() const noexcept { return owner_; }

private:
    void* p_;
    MemoryContextData* owner_;
};

// A NUL-terminated server string: its address and length including the NUL.
struct CStrView {
    const char* ptr;
    std::size_t len_with_nul;
    std::string_view view() const noexcept { return {ptr, len_with_nul - 1}; }
};

// Payload bytes of a variable-length argument, with the owner of a detoasted
// copy when detoasting made one (the copy lives in zeb::caller_context(),
// wherever the current context is when the argument is read).
struct BytesArg {
    std::string_view bytes;
    std::optional<PFreeOnDrop> owner;
};

template <class T>
using ArgResult = Result<std::optional<T>, FunctionCallInfoError>;

class ZebFunctionCallInfo {
public:
    static Result<ZebFunctionCallInfo, FunctionCallInfoError> make(FunctionCallInfoBaseData* raw);
    FunctionCallInfoBaseData* raw() const noexcept { return raw_; }
    long nargs() const noexcept;

    ArgResult<RawDatum> get_n_arg(std::size_t index) const;
    ArgResult<std::int64_t> getarg_bigint(std::size_t index) const;
    ArgResult<std::uint64_t> getarg_ubigint(std::size_t index) const;
    ArgResult<CStrView> getarg_c_str(std::size_t index) const;
    ArgResult<BytesArg> getarg_bytes(std::size_t index) const;
    ArgResult<BytesArg> getarg_string_utf8(std::size_t index) const;

    // Marks the result as SQL NULL (for non-void functions returning NULL).
    RawDatum return_null() const noexcept;

private:
    explicit ZebFunctionCallInfo(FunctionCallInfoBaseData* raw) : raw_(raw) {}
    FunctionCallInfoBaseData* raw_;
};

// new + get_n_arg in one call.
ArgResult<RawDatum> one_shot(FunctionCallInfoBaseData* raw, std::size_t index);

// Typed conversion of one present argument.
template <class T>
class ArgumentDatumConverter {
public:
    virtual ~ArgumentDatumConverter() = default;
    virtual Result<T, FunctionCallInfoError> convert(RawDatum d, const ZebFunctionCallInfo& fc,
                                                     std::size_t index) const = 0;
};

class Int4ArgumentDatumConverter final : public ArgumentDatumConverter<std::int32_t> {
public:
    Result<std::int32_t, FunctionCallInfoError> convert(RawDatum d, const ZebFunctionCallInfo& fc,
                                                        std::size_t index) const override;
};

// Detoasted UTF-8 text: a view plus the optional owner of the copy.
struct Text {
    std::string_view str;
    std::optional<PFreeOnDrop> owner;
};

class TextArgumentDatumConverter final : public ArgumentDatumConverter<Text> {
public:
    Result<Text, FunctionCallInfoError> convert(RawDatum d, const ZebFunctionCallInfo& fc,
                                                std::size_t index) const override;
};

// Fetch argument `index` and convert a present value with `Conv`.
template <class Conv>
auto get_converted(const ZebFunctionCallInfo& fc, std::size_t index)
    -> ArgResult<std::remove_cvref_t<decltype(std::declval<Conv>().convert(0, fc, 0).value())>> {
    using T = std::remove_cvref_t<decltype(std::declval<Conv>().convert(0, fc, 0).value())>;
    auto d = fc.get_n_arg(index);
    if (!d.ok()) return fail(std::move(d).error());
    if (!d.value()) return std::optional<T>{};
    auto v = Conv{}.convert(*d.value(), fc, index);
    if (!v.ok()) return fail(std::move(v).error());
    return std::optional<T>{std::move(v).value()};
}

}  // namespace zeb
