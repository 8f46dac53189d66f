// Comparison and hashing of vombra values by their content, as bytea
// compares: byte by byte, a shorter value before a longer one that starts
// with it. Two references to the same file are equal without reading it;
// otherwise both files stream through one chunk each, decrypted on the way.
// The hash is taken from the SHA-256 digest of the plain content, so equal
// contents hash alike whatever file holds them.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "common/hashfn.h"
}

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "vombra/plain_stream.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"

namespace {

constexpr const char* kComponent = "vombra::compare";
// Small enough to keep two of them cheap in a sort's comparisons.
constexpr std::size_t kCompareChunk = std::size_t{64} << 10;

vombra::Vombra record_at(const zeb::ZebFunctionCallInfo& fc, int n, const char* prefix) {
    if (!vombra::params_filled()) vombra::fill_vombra_params();
    auto arg = fc.get_n_arg(n);
    if (!arg.ok()) zeb::raise_error(kComponent, __LINE__, prefix, arg.error(), false);
    // The functions are STRICT: the server never passes NULL.
    if (!arg.value()) zeb::panic("vombra comparison called with NULL");
    const void* p = DatumGetPointer(static_cast<Datum>(*arg.value()));
    if (p == nullptr) zeb::panic("vombra datum address is null");
    return vombra::vombra_from_bytes(p);
}

bool same_file(const vombra::Vombra& a, const vombra::Vombra& b) {
    return a.uuid == b.uuid && a.tx_min == b.tx_min;
}

using CmpResult = zeb::Result<int, vombra::StreamError>;

// One comparison of the two streams. Once the order is known, an encrypted
// side is read to its end so that the answer rests on authentic bytes only.
CmpResult compare_streams(vombra::PlainStream& a, vombra::PlainStream& b) {
    std::vector<std::uint8_t> ba(kCompareChunk), bb(kCompareChunk);
    int order = 0;
    for (;;) {
        const std::size_t ga = ZEB_TRY(a.read(ba.data(), ba.size()));
        const std::size_t gb = ZEB_TRY(b.read(bb.data(), bb.size()));
        const std::size_t common = std::min(ga, gb);
        if (common != 0) order = std::memcmp(ba.data(), bb.data(), common);
        if (order == 0 && ga != gb) order = ga < gb ? -1 : 1;
        if (order != 0 || ga == 0) break;
        zeb::check_for_interrupts();
    }
    ZEB_TRY(a.finish());
    ZEB_TRY(b.finish());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Tries the database bindings of each side in turn while decryption fails
// (a value of a store copied from another database).
int compare_values(const vombra::Vombra& a, const vombra::Vombra& b) {
    if (same_file(a, b)) return 0;
    const std::vector<std::uint32_t> all = vombra::binding_databases();
    const std::vector<std::uint32_t> ka = a.needs_decryption() ? all : std::vector<std::uint32_t>{0};
    const std::vector<std::uint32_t> kb = b.needs_decryption() ? all : std::vector<std::uint32_t>{0};
    std::size_t ia = 0, ib = 0;
    for (;;) {
        auto sa = vombra::PlainStream::open(a, ka[ia]);
        if (!sa.ok() && sa.error().decrypt_failed() && ia + 1 < ka.size()) { ++ia; continue; }
        if (!sa.ok()) sa.error().raise(kComponent, __LINE__, "vombra comparison: ");
        auto sb = vombra::PlainStream::open(b, kb[ib]);
        if (!sb.ok() && sb.error().decrypt_failed() && ib + 1 < kb.size()) { ++ib; continue; }
        if (!sb.ok()) sb.error().raise(kComponent, __LINE__, "vombra comparison: ");
        auto r = compare_streams(*sa, *sb);
        if (r.ok()) return *r;
        if (r.error().decrypt_failed()) {
            // Which side failed is not told: move the side with bindings left.
            if (a.needs_decryption() && ia + 1 < ka.size()) { ++ia; continue; }
            if (b.needs_decryption() && ib + 1 < kb.size()) { ++ib; ia = 0; continue; }
        }
        r.error().raise(kComponent, __LINE__, "vombra comparison: ");
    }
}

// Equality needs no read when the sizes differ (encryption keeps the size).
bool equal_values(const vombra::Vombra& a, const vombra::Vombra& b) {
    if (same_file(a, b)) return true;
    auto la = vombra::filesystem_length(a);
    if (!la.ok()) zeb::raise_error(kComponent, __LINE__, "vombra comparison: ", la.error(), false);
    auto lb = vombra::filesystem_length(b);
    if (!lb.ok()) zeb::raise_error(kComponent, __LINE__, "vombra comparison: ", lb.error(), false);
    if (*la != *lb) return false;
    return compare_values(a, b) == 0;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// SHA-256 of the plain content.
std::array<std::uint8_t, 32> content_digest(const vombra::Vombra& v) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) zeb::panic("digest computation failed");
    std::array<std::uint8_t, 32> out{};
    auto r = vombra::with_plain_stream(v, [&](vombra::PlainStream& s) -> zeb::Result<void, vombra::StreamError> {
        if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) zeb::panic("digest computation failed");
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(s.size(), 1, vombra::kIoChunk)));
        for (;;) {
            const std::size_t got = ZEB_TRY(s.read(buf.data(), buf.size()));
            if (got == 0) break;
            if (EVP_DigestUpdate(ctx.get(), buf.data(), got) != 1) zeb::panic("digest computation failed");
            zeb::check_for_interrupts();
        }
        ZEB_TRY(s.finish());
        return {};
    });
    if (!r.ok()) r.error().raise(kComponent, __LINE__, "vombra hash: ");
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) zeb::panic("digest computation failed");
    return out;
}

}  // namespace

ZEB_PG_FUNCTION(vombra_cmp, "vombra::compare", "vombra_cmp argument parsing: ") {
    const auto a = record_at(fc, 0, "vombra_cmp argument parsing: ");
    const auto b = record_at(fc, 1, "vombra_cmp argument parsing: ");
    return Int32GetDatum(compare_values(a, b));
}

#define VOMBRA_CMP_FUNCTION(sql_name, expr)                                              \
    ZEB_PG_FUNCTION(sql_name, "vombra::compare", #sql_name " argument parsing: ") {      \
        const auto a = record_at(fc, 0, #sql_name " argument parsing: ");               \
        const auto b = record_at(fc, 1, #sql_name " argument parsing: ");               \
        return BoolGetDatum(expr);                                                      \
    }

VOMBRA_CMP_FUNCTION(vombra_eq, equal_values(a, b))
VOMBRA_CMP_FUNCTION(vombra_ne, !equal_values(a, b))
VOMBRA_CMP_FUNCTION(vombra_lt, compare_values(a, b) < 0)
VOMBRA_CMP_FUNCTION(vombra_le, compare_values(a, b) <= 0)
VOMBRA_CMP_FUNCTION(vombra_gt, compare_values(a, b) > 0)
VOMBRA_CMP_FUNCTION(vombra_ge, compare_values(a, b) >= 0)

ZEB_PG_FUNCTION(vombra_hash, "vombra::compare", "vombra_hash argument parsing: ") {
    const auto v = record_at(fc, 0, "vombra_hash argument parsing: ");
    const auto d = content_digest(v);
    return zeb::pg_guard([&] { return hash_any(d.data(), static_cast<int>(d.size())); });
}

ZEB_PG_FUNCTION(vombra_hash_extended, "vombra::compare", "vombra_hash_extended argument parsing: ") {
    const auto v = record_at(fc, 0, "vombra_hash_extended argument parsing: ");
    auto seed = fc.get_n_arg(1);
    if (!seed.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_hash_extended argument parsing: ", seed.error(), false);
    const uint64 s = seed.value() ? DatumGetUInt64(static_cast<Datum>(*seed.value())) : 0;
    const auto d = content_digest(v);
    return zeb::pg_guard([&] { return hash_any_extended(d.data(), static_cast<int>(d.size()), s); });
}
