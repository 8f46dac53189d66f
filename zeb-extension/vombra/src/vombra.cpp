// libvombra's module block and _PG_init, the type functions of `vombra`
// (text input and output, binary receive and send) and the calls into the
// host's security service.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "catalog/pg_authid.h"
#include "utils/acl.h"
}

#define LMX2_IMPORT __attribute__((weak, visibility("default")))
#include "lmx_host/lmx2.h"

#include <openssl/crypto.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "vombra/server.hpp"
#include "vombra/trash_look.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/bindings/services.hpp"
#include "zebx/pure/panic.hpp"

static_assert(sizeof(lmx2_crypt_header) == sizeof(vombra::FullCryptHeader));
static_assert(offsetof(lmx2_crypt_header, tag) == offsetof(vombra::FullCryptHeader, tag));
static_assert(offsetof(lmx2_crypt_header, key_id) == offsetof(vombra::FullCryptHeader, key_id));

namespace {
constexpr const char* kComponent = "vombra::vombra";
}

ZEB_EXTENSION_INIT("vombra") {
    vombra::define_vombra_settings();
    vombra::fill_vombra_params();
    // Encryption needs the host's service; the weak references resolve only
    // against a library loaded before this one.
    if (vombra::filesystem_params().lmx_should_encrypt != 0 && lmx2_encrypt_large == nullptr)
        zeb::report(zeb::kWarning, kComponent, __LINE__,
                    "vombra: encryption is on but the host security service is missing: "
                    "put lmx_host before libvombra in shared_preload_libraries");
    vombra::register_vacuum_workers();
    vombra::install_store_hooks();
}

namespace vombra {

int VombraError::sqlstate() const noexcept {
    switch (kind_) {
        case Kind::EncryptFailed: return zeb::sqlstate::kSystemError;
        case Kind::DecryptFailed: return zeb::sqlstate::kDataCorrupted;
        case Kind::LmxOff: return zeb::sqlstate::kObjectNotInPrerequisiteState;
    }
    return zeb::sqlstate::kNone;
}

std::string VombraError::hint() const {
    if (kind_ == Kind::LmxOff) return "The value is encrypted: switch on the host's security service (lmx_mode).";
    return {};
}

std::string VombraError::message() const {
    switch (kind_) {
        case Kind::EncryptFailed: return "Module vombra, encrypt_data() cannot encrypt data";
        case Kind::DecryptFailed: return "Module vombra, decrypt_data() cannot decrypt data";
        case Kind::LmxOff: return "Module vombra, decrypt_data() LMX is off (see lmx_mode)";
    }
    return "Module vombra: unknown error";
}

// The host's service binds each value to its database, UUID and creating
// transaction when it offers the bound form (lmx_host does); a host with
// the plain form only gets the bytes and the header alone.
namespace {

bool host_encrypt(std::uint8_t* data, std::size_t len, lmx2_crypt_header* h, const ValueBinding& b) {
    if (lmx2_encrypt_bound != nullptr) return lmx2_encrypt_bound(data, len, h, b.data(), b.size());
    return lmx2_encrypt_large != nullptr && lmx2_encrypt_large(data, len, h);
}

bool host_decrypt(std::uint8_t* data, std::size_t len, lmx2_crypt_header* h, const ValueBinding& b) {
    if (lmx2_decrypt_bound != nullptr) return lmx2_decrypt_bound(data, len, h, b.data(), b.size());
    return lmx2_decrypt_large != nullptr && lmx2_decrypt_large(data, len, h);
}

}  // namespace

zeb::Result<void, VombraError> encrypt_data(std::uint8_t* data, std::size_t len, const Uuid& uuid,
                                            std::uint64_t tx_min, FullCryptHeader& header) {
    std::memset(&header, 0, sizeof header);
    lmx2_crypt_header h{};
    const bool ok = host_encrypt(data, len, &h, value_binding(current_database_id(), uuid, tx_min));
    // A zero key id would mark encrypted bytes as plain: refuse it.
    if (!ok || h.key_id == 0) return zeb::fail(VombraError(VombraError::Kind::EncryptFailed));
    std::memcpy(&header, &h, sizeof header);
    return {};
}

namespace {

// Piece by piece, with an interrupt check between pieces, so that a large
// value can be cancelled; bytes that fail to authenticate are wiped.
zeb::Result<void, VombraError> decrypt_in_pieces(const Vombra& v, std::uint8_t* data, std::size_t len,
                                                 std::uint32_t binding) {
    auto pieces = ZEB_TRY(DecryptPieces::start(v, binding));
    bool ok = true;
    for (std::size_t at = 0; ok && at < len; at += kIoChunk) {
        if (at > 0) zeb::check_for_interrupts();
        ok = pieces.update(data + at, std::min(kIoChunk, len - at)).ok();
    }
    if (ok && pieces.finish().ok()) return {};
    if (len != 0) OPENSSL_cleanse(data, len);
    return zeb::fail(VombraError(VombraError::Kind::DecryptFailed));
}

}  // namespace

zeb::Result<void, VombraError> decrypt_with_binding(const Vombra& v, std::uint8_t* data, std::size_t len,
                                                    std::uint32_t binding) {
    if (!params_filled() || filesystem_params().lmx_can_decrypt == 0)
        return zeb::fail(VombraError(VombraError::Kind::LmxOff));
    if (DecryptPieces::available()) return decrypt_in_pieces(v, data, len, binding);
    lmx2_crypt_header h;
    std::memcpy(&h, &v.dest.header, sizeof h);
    if (!host_decrypt(data, len, &h, value_binding(binding, v.uuid, v.tx_min)))
        return zeb::fail(VombraError(VombraError::Kind::DecryptFailed));
    return {};
}

zeb::Result<void, VombraError> decrypt_if_needed(const Vombra& v, std::uint8_t* data, std::size_t len) {
    if (!v.needs_decryption()) return {};
    const std::vector<std::uint32_t> bindings = binding_databases();
    if (bindings.size() == 1) return decrypt_with_binding(v, data, len, bindings.front());
    // A store copied from another database: the stored bytes are kept for
    // the next binding while one fails.
    const std::vector<std::uint8_t> stored(data, data + len);
    for (std::size_t i = 0;; ++i) {
        auto r = decrypt_with_binding(v, data, len, bindings[i]);
        if (r.ok() || r.error().kind() != VombraError::Kind::DecryptFailed || i + 1 == bindings.size()) return r;
        if (len != 0) std::memcpy(data, stored.data(), len);
    }
}

bool DecryptPieces::available() noexcept {
    return lmx2_decrypt_stream_begin != nullptr && lmx2_decrypt_stream_update != nullptr &&
           lmx2_decrypt_stream_finish != nullptr && lmx2_decrypt_stream_free != nullptr;
}

zeb::Result<DecryptPieces, VombraError> DecryptPieces::start(const Vombra& v) {
    return start(v, current_database_id());
}

zeb::Result<DecryptPieces, VombraError> DecryptPieces::start(const Vombra& v, std::uint32_t binding) {
    if (!params_filled() || filesystem_params().lmx_can_decrypt == 0)
        return zeb::fail(VombraError(VombraError::Kind::LmxOff));
    lmx2_crypt_header h;
    std::memcpy(&h, &v.dest.header, sizeof h);
    const ValueBinding b = value_binding(binding, v.uuid, v.tx_min);
    lmx2_decrypt_stream* s = lmx2_decrypt_stream_begin(&h, b.data(), b.size());
    if (s == nullptr) return zeb::fail(VombraError(VombraError::Kind::DecryptFailed));
    return DecryptPieces(s);
}

DecryptPieces::~DecryptPieces() {
    if (stream_ != nullptr) lmx2_decrypt_stream_free(stream_);
}

zeb::Result<void, VombraError> DecryptPieces::update(std::uint8_t* data, std::size_t len) {
    if (!lmx2_decrypt_stream_update(stream_, data, len)) return zeb::fail(VombraError(VombraError::Kind::DecryptFailed));
    return {};
}

zeb::Result<void, VombraError> DecryptPieces::finish() {
    if (!lmx2_decrypt_stream_finish(stream_)) return zeb::fail(VombraError(VombraError::Kind::DecryptFailed));
    return {};
}

}  // namespace vombra

namespace {

void ensure_params() {
    if (!vombra::params_filled()) vombra::fill_vombra_params();
}

// The record behind a present argument (a null address is a fault).
vombra::Vombra record_arg(zeb::RawDatum d) {
    const void* p = DatumGetPointer(static_cast<Datum>(d));
    if (p == nullptr) zeb::panic("vombra datum address is null");
    return vombra::vombra_from_bytes(p);
}

// Binary input takes a reference as it comes: whoever may send one can name
// any file of the store, and reading the column then returns that file's
// content, decrypted. Only roles that may read the server's files anyway
// (superusers and members of pg_read_server_files) are trusted with it;
// everyone else stores values through the text form, which always writes a
// new file of its own.
void require_binary_input_right() {
    const bool allowed =
        zeb::pg_guard([] { return has_privs_of_role(GetUserId(), ROLE_PG_READ_SERVER_FILES); });
    if (allowed) return;
    throw zeb::ReportedError(kComponent, __LINE__,
                             "vombra_recv: binary input of vombra is allowed only to superusers and members of "
                             "pg_read_server_files")
        .with_sqlstate(ERRCODE_INSUFFICIENT_PRIVILEGE)
        .with_detail("The binary form of a vombra value is a reference to a file of the server, not its content.")
        .with_hint("Send the value in its text form (the bytea text input), which stores it in a new file.");
}

// A reference names a file of the database that wrote it: received in
// another database (a binary COPY between databases, a subscription with
// binary = true) it names nothing, and every later read would fail. Such a
// reference is refused at once; one whose file is in this database's store
// is taken as it comes, and one whose file is in its trash once the file is
// back in the store.
void require_file_in_store(const vombra::Vombra& v) {
    // In the layout of the store that holds it (either, in an upgraded one).
    // A file that a pass moved to the trash goes back into the store: the
    // reference is about to be stored, and emptying the trash would take it.
    auto found = vombra::bring_back_received(v);
    if (!found.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_recv: ", found.error(), false);
    if (*found) return;
    throw zeb::ReportedError(kComponent, __LINE__,
                             "vombra_recv: the file of the received vombra reference does not exist in this "
                             "database's store")
        .with_sqlstate(ERRCODE_INVALID_BINARY_REPRESENTATION)
        .with_detail("The binary form of vombra is a reference to a file of the database that wrote the value "
                     "(value " + vombra::uuid_to_string(v.uuid) + ").")
        .with_hint("Move vombra values between databases in their text form: COPY without FORMAT binary, "
                   "and a subscription without binary = true.");
}

}  // namespace

namespace vombra {

zeb::RawDatum store_new_value(std::string_view payload, bool may_modify, const std::string& fn) {
    // Encryption works in place: bytes that belong to someone else (a
    // detoasted argument may be the row's own) are copied first.
    std::vector<std::uint8_t> copy;
    auto* bytes = reinterpret_cast<std::uint8_t*>(const_cast<char*>(payload.data()));
    const vombra::Uuid uuid = vombra::new_uuid_v4();
    const TransactionId xid = zeb::pg_guard([] { return GetCurrentTransactionId(); });

    vombra::FullCryptHeader header{};
    const std::uint8_t should_encrypt =
        vombra::params_filled() ? vombra::filesystem_params().lmx_should_encrypt : 0;
    if (should_encrypt != 0) {
        if (!may_modify) {
            copy.assign(payload.begin(), payload.end());
            bytes = copy.data();
        }
        auto enc = vombra::encrypt_data(bytes, payload.size(), uuid, xid, header);
        if (!enc.ok()) zeb::raise_error(kComponent, __LINE__, "", enc.error(), false);
    }
    VOMBRA_TRACE(kComponent, fn + " dss_mode: param: " + std::to_string(should_encrypt));

    const vombra::Vombra rec = vombra::make_file_system_vombra(header, xid, uuid);
    void* datum = zeb::palloc_in(zeb::caller_context(), vombra::kVombraSize);
    std::memcpy(datum, &rec, sizeof rec);
    VOMBRA_TRACE(kComponent, fn + " vombra_local: " + vombra::vombra_trace_text(rec));

    if (!rec.dest.is_file_system())
        zeb::raise_message(kComponent, __LINE__, fn + " unimplemented destination " + vombra::dest_text(rec.dest));
    auto saved = vombra::filesystem_save(
        rec, std::string_view(reinterpret_cast<const char*>(bytes), payload.size()));
    if (!saved.ok()) zeb::raise_error(kComponent, __LINE__, (fn + " filesystem_save: ").c_str(), saved.error(), false);

    // The length only: the bytes are the value's content (or its cipher
    // text), which has no place in a log.
    VOMBRA_TRACE(kComponent, fn + " varlena: len: " + std::to_string(payload.size()));
    VOMBRA_TRACE(kComponent, fn + " finished. Result: " + vombra::vombra_trace_text(rec));
    return PointerGetDatum(datum);
}

struct varlena* read_whole_value(const Vombra& rec, const std::string& fn) {
    const std::string read_prefix = fn + " filesystem_read: ";
    // The file is read straight into a server bytea.
    auto reader = vombra::filesystem_open(rec);
    if (!reader.ok() && reader.error().os_error() == ENOENT)
        throw zeb::ReportedError(kComponent, __LINE__, read_prefix + reader.error().message())
            .with_sqlstate(ERRCODE_UNDEFINED_FILE)
            .with_detail("The file of value " + vombra::uuid_to_string(rec.uuid) +
                         " is in neither this database's store nor its trash.")
            .with_hint("SELECT * FROM vombra_verify() lists every reference whose file is missing (a database copied "
                       "without its store gets the files from vombra_copy_store).");
    if (!reader.ok()) zeb::raise_error(kComponent, __LINE__, read_prefix.c_str(), reader.error(), false);
    auto size = reader->size();
    if (!size.ok()) zeb::raise_error(kComponent, __LINE__, read_prefix.c_str(), size.error(), false);
    if (*size > zeb::varlenas::kMaxPayload)
        zeb::raise_error(kComponent, __LINE__, (fn + " varlena error: ").c_str(),
                         zeb::varlenas::Error::size_exceeds(*size + VARHDRSZ), false);
    const std::size_t n = static_cast<std::size_t>(*size);
    void* mem = zeb::palloc_in(zeb::caller_context(), n + VARHDRSZ);
    auto* payload = static_cast<std::uint8_t*>(mem) + VARHDRSZ;
    auto got = reader->read_into(payload, n, [] { zeb::check_for_interrupts(); });
    if (!got.ok()) zeb::raise_error(kComponent, __LINE__, read_prefix.c_str(), got.error(), false);
    auto dec = vombra::decrypt_if_needed(rec, payload, *got);
    if (!dec.ok()) zeb::raise_error(kComponent, __LINE__, "", dec.error(), false);
    SET_VARSIZE(mem, *got + VARHDRSZ);
    return static_cast<struct varlena*>(mem);
}

}  // namespace vombra

ZEB_PG_FUNCTION(vombra_in, "vombra::vombra", "vombra_in argument parsing: ") {
    VOMBRA_TRACE(kComponent, "vombra_in entered");
    if (!vombra::params_filled()) {
        VOMBRA_TRACE(kComponent, "vombra_in entered to fill params function");
        vombra::fill_vombra_params();
    }
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_in argument parsing: ", arg.error(), false);
    if (!arg.value()) return 0;
    const zeb::RawDatum src = *arg.value();
    // The argument's address stays out of the trace: it would show a
    // client where the server's memory lies.
    VOMBRA_TRACE(kComponent, "vombra_in found source");

    Datum bytea;
    {
        zeb::MemoryContextScope in(zeb::caller_context());
        bytea = zeb::pg_guard(
            [&] { return DirectFunctionCall1Coll(byteain, InvalidOid, static_cast<Datum>(src)); });
    }
    if (DatumGetPointer(bytea) == nullptr) zeb::raise_message(kComponent, __LINE__, "vombra_in null pointer detected");
    // The decoded bytes are a fresh copy of ours: they are encrypted in
    // place and written from there, and freed on every path.
    zeb::PFreeOnDrop bytea_owner(DatumGetPointer(bytea), zeb::caller_context());
    auto view = zeb::Varlena::try_from(DatumGetPointer(bytea));
    if (!view.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_in varlena error: ", view.error(), false);
    return vombra::store_new_value(view->payload(), true, "vombra_in");
}

ZEB_PG_FUNCTION(vombra_out, "vombra::vombra", "vombra_out argument parsing: ") {
    VOMBRA_TRACE(kComponent, "vombra_out entered");
    ensure_params();
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_out argument parsing: ", arg.error(), false);
    if (!arg.value()) return 0;
    const vombra::Vombra rec = record_arg(*arg.value());
    VOMBRA_TRACE(kComponent, "vombra_out vombra_local: " + vombra::vombra_trace_text(rec));

    // The content is held once as bytes and once as text.
    struct varlena* mem = vombra::read_whole_value(rec, "vombra_out");
    zeb::PFreeOnDrop mem_owner(mem, zeb::caller_context());
    Datum text;
    {
        zeb::MemoryContextScope in(zeb::caller_context());
        text = zeb::pg_guard([&] { return DirectFunctionCall1Coll(byteaout, InvalidOid, PointerGetDatum(mem)); });
    }
    VOMBRA_TRACE(kComponent, "vombra_out finished");
    return text;
}

ZEB_PG_FUNCTION(vombra_recv, "vombra::vombra", "vombra_recv argument parsing: ") {
    VOMBRA_TRACE(kComponent, "vombra_recv entered");
    ensure_params();
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_recv argument parsing: ", arg.error(), false);
    if (!arg.value()) return 0;
    StringInfo buf = reinterpret_cast<StringInfo>(*arg.value());
    if (buf == nullptr) zeb::raise_message(kComponent, __LINE__, "vombra_recv null in strict function");
    require_binary_input_right();
    void* datum = zeb::palloc_in(zeb::caller_context(), vombra::kVombraSize);
    zeb::pg_guard([&] { pq_copymsgbytes(buf, static_cast<char*>(datum), static_cast<int>(vombra::kVombraSize)); });
    require_file_in_store(vombra::vombra_from_bytes(datum));
    VOMBRA_TRACE(kComponent,
                 "vombra_recv finished. Result: " + vombra::vombra_trace_text(vombra::vombra_from_bytes(datum)));
    return PointerGetDatum(datum);
}

ZEB_PG_FUNCTION(vombra_send, "vombra::vombra", "vombra_send argument parsing: ") {
    VOMBRA_TRACE(kComponent, "vombra_send entered");
    ensure_params();
    auto arg = fc.get_n_arg(0);
    if (!arg.ok()) zeb::raise_error(kComponent, __LINE__, "vombra_send argument parsing: ", arg.error(), false);
    if (!arg.value()) return 0;
    const vombra::Vombra rec = record_arg(*arg.value());
    VOMBRA_TRACE(kComponent, "vombra_send vombra_local: " + vombra::vombra_trace_text(rec));
    zeb::SendStringInfo send(zeb::caller_context());
    send.send_bytes(std::string_view(reinterpret_cast<const char*>(&rec), sizeof rec));
    struct varlena* result = send.finish();
    // No address of the result: a client must not learn the server's memory
    // layout from a trace.
    VOMBRA_TRACE(kComponent, "vombra_send finished");
    return PointerGetDatum(result);
}

// Placeholders of the type's creation entry points: no work.
namespace {
zeb::RawDatum vombra_create_body() { return 0; }
}  // namespace

ZEB_PG_FUNCTION(vombra_create, "vombra::vombra", "vombra_create: ") { return vombra_create_body(); }
ZEB_PG_FUNCTION(vombra_create_with_data, "vombra::vombra", "vombra_create_with_data: ") {
    return vombra_create_body();
}
