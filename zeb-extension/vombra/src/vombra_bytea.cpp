// vombra and bytea: the casts between them (the path of a client's bytes
// into a vombra column and back) and the read of a range of a value.
#include "zebx/bindings/pg.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vombra/server.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"

namespace {

constexpr const char* kComponent = "vombra::vombra";

void ensure_params() {
    if (!vombra::params_filled()) vombra::fill_vombra_params();
}

vombra::Vombra record_at(zeb::RawDatum d) {
    const void* p = DatumGetPointer(static_cast<Datum>(d));
    if (p == nullptr) zeb::panic("vombra datum address is null");
    return vombra::vombra_from_bytes(p);
}

// Argument `i`, present (the functions are STRICT).
template <class T>
T present(zeb::ArgResult<T> arg, const char* prefix) {
    if (!arg.ok()) zeb::raise_error(kComponent, __LINE__, prefix, arg.error(), false);
    if (!arg.value()) zeb::panic(std::string(prefix) + "SQL NULL reached a strict function");
    return std::move(*arg.value());
}

[[noreturn]] void raise_substring_error(const std::string& text) {
    throw zeb::ReportedError(kComponent, __LINE__, "vombra_read: " + text)
        .with_sqlstate(zeb::sqlstate::kSubstringError);
}

// A value file that cannot be opened: the error as the file store gives
// it, and, when the vacuum pass moved the file to the trash, where it lies
// and the way back. A range is never read from the trash: a value found
// there is one that no row referenced when the pass ran.
[[noreturn]] void raise_open_error(const vombra::Vombra& rec, const vombra::VombraFilesystemError& err) {
    if (auto trash = vombra::filesystem_trash_copy(rec, err)) {
        throw zeb::ReportedError(kComponent, __LINE__,
                                 "vombra_read: value file '" + vombra::utf8_lossy(err.path().native()) +
                                     "' is in the trash")
            .with_sqlstate(zeb::sqlstate::kUndefinedFile)
            .with_detail("The vacuum pass moved value " + vombra::uuid_to_string(rec.uuid) + " to '" +
                         vombra::utf8_lossy(trash->native()) + "'.")
            .with_hint("If a row still needs the value, vombra_untrash(value) puts its file back.");
    }
    zeb::raise_error(kComponent, __LINE__, "vombra_read: ", err, false);
}

// Bytes [offset, offset + n) of an encrypted value, which is read and
// authenticated whole: the host's cipher proves a value authentic only at
// its end, so no byte of it is returned before the whole file has passed.
// With the host's piecewise decryption only one chunk is held at a time.
void read_encrypted_range(const vombra::Vombra& rec, vombra::ValueFileReader& reader, std::uint64_t offset,
                          std::uint8_t* out, std::size_t n) {
    auto fail_read = [](const vombra::VombraFilesystemError& e) {
        zeb::raise_error(kComponent, __LINE__, "vombra_read: ", e, false);
    };
    auto fail_crypt = [](const vombra::VombraError& e) { zeb::raise_error(kComponent, __LINE__, "", e, false); };
    // Copies the part of [at, at + len) of the plain content that the
    // range covers.
    auto keep = [&](std::uint64_t at, const std::uint8_t* data, std::size_t len) {
        const std::uint64_t lo = std::max(at, offset);
        const std::uint64_t hi = std::min<std::uint64_t>(at + len, offset + n);
        if (lo < hi) std::memcpy(out + (lo - offset), data + (lo - at), static_cast<std::size_t>(hi - lo));
    };
    if (!vombra::DecryptPieces::available()) {
        auto whole = vombra::filesystem_read(rec);
        if (!whole.ok()) fail_read(whole.error());
        auto dec = vombra::decrypt_if_needed(rec, whole->data(), whole->size());
        if (!dec.ok()) fail_crypt(dec.error());
        keep(0, whole->data(), whole->size());
        return;
    }
    auto pieces = vombra::DecryptPieces::start(rec);
    if (!pieces.ok()) fail_crypt(pieces.error());
    std::vector<std::uint8_t> buf(vombra::kIoChunk);
    std::uint64_t at = 0;
    for (;;) {
        auto got = reader.read_into(buf.data(), buf.size());
        if (!got.ok()) fail_read(got.error());
        if (*got == 0) break;
        auto dec = pieces->update(buf.data(), *got);
        if (!dec.ok()) fail_crypt(dec.error());
        keep(at, buf.data(), *got);
        at += *got;
        zeb::check_for_interrupts();
    }
    auto fin = pieces->finish();
    if (!fin.ok()) {
        if (n != 0) std::memset(out, 0, n);
        fail_crypt(fin.error());
    }
}

}  // namespace

// bytea -> vombra (assignment cast): the bytes become a new value, as if
// given in the text form.
ZEB_PG_FUNCTION(vombra_from_bytea, "vombra::vombra", "vombra_from_bytea argument parsing: ") {
    VOMBRA_TRACE(kComponent, "vombra_from_bytea entered");
    ensure_params();
    auto bytes = present(fc.getarg_bytes(0), "vombra_from_bytea argument parsing: ");
    // A detoasted copy is ours to encrypt in place; an argument read where
    // it lies is not.
    return vombra::store_new_value(bytes.bytes, bytes.owner.has_value(), "vombra_from_bytea");
}

// vombra -> bytea (explicit cast): the plain content.
ZEB_PG_FUNCTION(vombra_to_bytea, "vombra::vombra", "vombra_to_bytea argument parsing: ") {
    VOMBRA_TRACE(kComponent, "vombra_to_bytea entered");
    ensure_params();
    const vombra::Vombra rec = record_at(present(fc.get_n_arg(0), "vombra_to_bytea argument parsing: "));
    VOMBRA_TRACE(kComponent, "vombra_to_bytea vombra_local: " + vombra::vombra_trace_text(rec));
    struct varlena* result = vombra::read_whole_value(rec, "vombra_to_bytea");
    VOMBRA_TRACE(kComponent, "vombra_to_bytea finished");
    return PointerGetDatum(result);
}

// vombra_read(v, offset, length): `length` bytes of the plain content from
// byte `offset` (counted from 0), fewer at the end of the value, none past
// it. A plain value's file is read only in that range.
ZEB_PG_FUNCTION(vombra_read, "vombra::vombra", "vombra_read argument parsing: ") {
    VOMBRA_TRACE(kComponent, "vombra_read entered");
    ensure_params();
    const char* parse = "vombra_read argument parsing: ";
    const vombra::Vombra rec = record_at(present(fc.get_n_arg(0), parse));
    const std::int64_t offset = present(fc.getarg_bigint(1), parse);
    const std::int64_t length = present(fc.getarg_bigint(2), parse);
    if (offset < 0) raise_substring_error("negative offset not allowed");
    if (length < 0) raise_substring_error("negative substring length not allowed");
    VOMBRA_TRACE(kComponent, "vombra_read vombra_local: " + vombra::vombra_trace_text(rec) + ", offset: " +
                                 std::to_string(offset) + ", length: " + std::to_string(length));

    auto reader = vombra::filesystem_open(rec, false);
    if (!reader.ok()) raise_open_error(rec, reader.error());
    auto size = reader->size();
    if (!size.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_read: ", size.error(), false);
    const auto off = static_cast<std::uint64_t>(offset);
    const std::uint64_t n64 = off >= *size ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(length), *size - off);
    if (n64 > zeb::varlenas::kMaxPayload)
        throw zeb::ReportedError(kComponent, __LINE__, "vombra_read: the range is too long for a bytea value")
            .with_sqlstate(zeb::sqlstate::kProgramLimitExceeded)
            .with_detail("The range holds " + std::to_string(n64) + " bytes; a bytea value holds at most " +
                         std::to_string(zeb::varlenas::kMaxPayload) + ".")
            .with_hint("Read the value in shorter ranges.");
    const auto n = static_cast<std::size_t>(n64);
    void* mem = zeb::palloc_in(zeb::caller_context(), n + VARHDRSZ);
    auto* out = static_cast<std::uint8_t*>(mem) + VARHDRSZ;
    std::size_t got = n;
    if (rec.needs_decryption()) {
        read_encrypted_range(rec, *reader, off, out, n);
    } else if (n > 0) {
        auto r = reader->read_at(off, out, n, [] { zeb::check_for_interrupts(); });
        if (!r.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_read: ", r.error(), false);
        got = *r;  // shorter only when the file shrank meanwhile
    }
    SET_VARSIZE(mem, got + VARHDRSZ);
    VOMBRA_TRACE(kComponent, "vombra_read finished, " + std::to_string(got) + " bytes");
    return PointerGetDatum(mem);
}
