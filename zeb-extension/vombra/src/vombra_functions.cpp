// The utility SQL functions of libvombra: a value's UUID, creating
// transaction, encryption flag, size, digests of its plain content, and the
// paths of its file and trash place. Their C symbols carry the prefix
// vombra_: the SQL names (md5, len, uuid, ...) would be too generic as
// exported symbols of a library loaded with RTLD_GLOBAL.
#include "zebx/bindings/pg.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "vombra/plain_stream.hpp"
#include "vombra/server.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"

namespace {

constexpr const char* kComponent = "vombra::vombra";

// Settings, argument and the record it points to; nothing for SQL NULL.
std::optional<vombra::Vombra> take_record(const zeb::ZebFunctionCallInfo& fc, const char* parse_prefix) {
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error(kComponent, __LINE__, parse_prefix, arg.error(), false);
    if (!arg.value()) return std::nullopt;
    const void* p = DatumGetPointer(static_cast<Datum>(*arg.value()));
    if (p == nullptr) zeb::panic("vombra datum address is null");
    return vombra::vombra_from_bytes(p);
}

zeb::RawDatum text_result(std::string_view text, const char* prefix) {
    auto v = zeb::varlena4b_from_slice_pallocated_raw(zeb::caller_context(), text);
    if (!v.ok()) zeb::raise_error(kComponent, __LINE__, prefix, v.error(), false);
    return PointerGetDatum(v.value());
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

void digest_update(EVP_MD_CTX* ctx, const std::uint8_t* data, std::size_t len) {
    if (EVP_DigestUpdate(ctx, data, len) != 1) zeb::panic("digest computation failed");
}

// Feeds the plain content of a value to `ctx` (started afresh for each
// database binding tried) and returns its length. The file streams through
// a buffer of at most one chunk, with an interrupt check after each; an
// encrypted value is decrypted piece by piece, and the digest is only used
// once the host has found every piece authentic.
std::uint64_t digest_content(const vombra::Vombra& rec, EVP_MD_CTX* ctx, const EVP_MD* md, const std::string& name) {
    auto r = vombra::with_plain_stream(rec, [&](vombra::PlainStream& s) -> zeb::Result<std::uint64_t, vombra::StreamError> {
        if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) zeb::panic("digest computation failed");
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(s.size(), 1, vombra::kIoChunk)));
        std::uint64_t total = 0;
        for (;;) {
            const std::size_t got = ZEB_TRY(s.read(buf.data(), buf.size()));
            if (got == 0) break;
            digest_update(ctx, buf.data(), got);
            total += got;
            zeb::check_for_interrupts();
        }
        ZEB_TRY(s.finish());
        return total;
    });
    if (!r.ok()) r.error().raise(kComponent, __LINE__, name + " filesystem_read ");
    return *r;
}

// md5 and sha256: the digest of the plain content as lower-case hex.
zeb::RawDatum digest_of(const zeb::ZebFunctionCallInfo& fc, const char* name, const EVP_MD* md) {
    const std::string n(name);
    VOMBRA_TRACE(kComponent, n + " entered");
    auto rec = take_record(fc, (n + " argument parsing: ").c_str());
    if (!rec) return 0;
    VOMBRA_TRACE(kComponent, n + " vombra_local: " + vombra::vombra_trace_text(*rec));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) zeb::panic("digest computation failed");
    const std::uint64_t len = digest_content(*rec, ctx.get(), md, n);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &dlen) != 1) zeb::panic("digest computation failed");
    const std::string hex = vombra::hex_lower(std::span<const std::uint8_t>(digest, dlen));
    VOMBRA_TRACE(kComponent, n + " data array len: " + std::to_string(len) + ", digest: " + hex);
    const zeb::RawDatum result = text_result(hex, (n + " failed to create varlena: ").c_str());
    VOMBRA_TRACE(kComponent, n + " finished");
    return result;
}

enum class PathKind { FileDir, FilePath, TrashDir, TrashPath };

zeb::RawDatum path_of(const zeb::ZebFunctionCallInfo& fc, const char* name, PathKind kind) {
    const std::string n(name);
    VOMBRA_TRACE(kComponent, n + " entered");
    auto rec = take_record(fc, (n + " argument parsing: ").c_str());
    if (!rec) return 0;
    VOMBRA_TRACE(kComponent, n + " vombra_local: " + vombra::vombra_trace_text(*rec));
    // In the layout of the store (of the value, in a store upgraded in place).
    const vombra::ValuePaths paths = vombra::value_paths(*rec);
    vombra::fs::path p;
    switch (kind) {
        case PathKind::FileDir: p = paths.dir; break;
        case PathKind::FilePath: p = paths.file; break;
        case PathKind::TrashDir: p = paths.trash_dir; break;
        case PathKind::TrashPath: p = paths.trash_file; break;
    }
    const zeb::RawDatum result = text_result(vombra::utf8_lossy(p.native()), (n + " failed to create varlena: ").c_str());
    VOMBRA_TRACE(kComponent, n + " finished");
    return result;
}

}  // namespace

ZEB_PG_FUNCTION(vombra_uuid, "vombra::vombra", "uuid argument parsing: ") {
    auto rec = take_record(fc, "uuid argument parsing: ");
    if (!rec) return 0;
    VOMBRA_TRACE(kComponent, "vombra_get_uuid vombra_local: " + vombra::vombra_trace_text(*rec));
    void* out = zeb::palloc_in(zeb::caller_context(), 16);
    std::memcpy(out, rec->uuid.data(), 16);
    VOMBRA_TRACE(kComponent, "vombra_get_uuid finished. Result: " + vombra::uuid_to_string(rec->uuid));
    return PointerGetDatum(out);
}

ZEB_PG_FUNCTION(vombra_txid_created, "vombra::vombra", "txid_created argument parsing: ") {
    VOMBRA_TRACE(kComponent, "txid_created entered");
    auto rec = take_record(fc, "txid_created argument parsing: ");
    if (!rec) return 0;
    VOMBRA_TRACE(kComponent, "txid_created vombra_local: " + vombra::vombra_trace_text(*rec));
    VOMBRA_TRACE(kComponent, "txid_created finished");
    return Int64GetDatum(static_cast<int64>(rec->tx_min));
}

ZEB_PG_FUNCTION(vombra_lmx_mode, "vombra::vombra", "lmx_mode argument parsing: ") {
    VOMBRA_TRACE(kComponent, "is_encrypted entered");
    auto rec = take_record(fc, "lmx_mode argument parsing: ");
    if (!rec) return 0;
    VOMBRA_TRACE(kComponent, "is_encrypted vombra_local: " + vombra::vombra_trace_text(*rec));
    const bool encrypted = rec->dest.header.key_id != 0;
    VOMBRA_TRACE(kComponent, std::string("is_encrypted finished. Returned ") + (encrypted ? "1" : "0"));
    return BoolGetDatum(encrypted);
}

ZEB_PG_FUNCTION(vombra_len, "vombra::vombra", "len argument parsing: ") {
    VOMBRA_TRACE(kComponent, "len entered");
    auto rec = take_record(fc, "len argument parsing: ");
    if (!rec) return 0;
    VOMBRA_TRACE(kComponent, "len vombra_local: " + vombra::vombra_trace_text(*rec));
    auto size = vombra::filesystem_length(*rec);
    if (!size.ok()) zeb::raise_error(kComponent, __LINE__, "len: ", size.error(), false);
    VOMBRA_TRACE(kComponent, "len finished");
    return Int64GetDatum(static_cast<int64>(*size));
}

ZEB_PG_FUNCTION(vombra_md5, "vombra::vombra", "md5sum argument parsing: ") {
    return digest_of(fc, "md5sum", EVP_md5());
}

ZEB_PG_FUNCTION(vombra_sha256, "vombra::vombra", "sha256sum argument parsing: ") {
    return digest_of(fc, "sha256sum", EVP_sha256());
}

ZEB_PG_FUNCTION(vombra_ext_file_dir, "vombra::vombra", "ext_file_dir argument parsing: ") {
    return path_of(fc, "ext_file_dir", PathKind::FileDir);
}

ZEB_PG_FUNCTION(vombra_ext_file_path, "vombra::vombra", "ext_file_path argument parsing: ") {
    return path_of(fc, "ext_file_path", PathKind::FilePath);
}

ZEB_PG_FUNCTION(vombra_trash_file_dir, "vombra::vombra", "trash_file_dir argument parsing: ") {
    return path_of(fc, "trash_file_dir", PathKind::TrashDir);
}

ZEB_PG_FUNCTION(vombra_trash_file_path, "vombra::vombra", "trash_file_path argument parsing: ") {
    return path_of(fc, "trash_file_path", PathKind::TrashPath);
}
