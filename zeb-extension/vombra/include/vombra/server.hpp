// libvombra's server glue shared by its translation units: the settings
// cell, the file store bound to the current database, the host security
// service and the trace helper. Include after "zebx/bindings/pg.hpp".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vombra/filesystem.hpp"
#include "vombra/vombra_config.hpp"
#include "vombra/vombra_types.hpp"
#include "zebx/bindings/fcinfo.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

struct lmx2_decrypt_stream;

namespace vombra {

// Whether DEBUG3 lines reach the log or the client; trace texts are only
// built when they do (some print a whole value).
bool trace_on() noexcept;

// ---- settings (vombra_config.cpp)

// Registers the vombra.* settings and reserves the prefix (_PG_init).
void define_vombra_settings();
// The server's setting as text; empty when the server does not know it.
std::string get_config_option(const char* name);
// Fills FILESYSTEM_PARAMS when empty; raises the inconsistency as ERROR.
void fill_vombra_params();
bool params_filled() noexcept;
// vombra.full_pass_interval: seconds between the worker's full passes of a
// database (0: never). Read at each use: it follows configuration reloads.
int full_pass_interval() noexcept;
// The filled settings; an internal fault when they are not filled.
const FilesystemParams& filesystem_params();

// ---- file store of the current database (filesystem.cpp)

fs::path storage_root();
std::uint32_t current_database_id();
fs::path build_dir_path_dbroot(const fs::path& root);
// The UUID of a value file under `root`, with the trace of each step.
Uuid back_build_file_path(const fs::path& root, const fs::path& file);
// Writes the value file; it is made durable before the transaction commits.
FsResult filesystem_save(const Vombra& v, std::string_view bytes);
zeb::Result<std::vector<std::uint8_t>, VombraFilesystemError> filesystem_read(const Vombra& v);
// The first step of filesystem_read: the value file opened for reading, for
// callers that read it into their own buffers. With `trash_fallback`, a
// value whose file is missing from the store is read from the trash (with a
// LOG line saying so), as every whole read does.
zeb::Result<ValueFileReader, VombraFilesystemError> filesystem_open(const Vombra& v, bool trash_fallback = true);
// The value's file in the trash, when `err` (a failed open or stat of its
// place in the store) says that the file is missing and the trash holds it.
std::optional<fs::path> filesystem_trash_copy(const Vombra& v, const VombraFilesystemError& err);
// Where a value's file and its trash place lie, in the layout of the store
// that holds it (a store upgraded in place holds both layouts: the one
// where the file or its trash copy exists, else the one of new values).
// An unreadable layout marker is raised as ERROR.
struct ValuePaths {
    fs::path dir, file, trash_dir, trash_file;
};
ValuePaths value_paths(const Vombra& v);
// The layout of the current database's store, read afresh.
zeb::Result<StoreLayout, VombraFilesystemError> current_store_layout();
zeb::Result<std::uint64_t, VombraFilesystemError> filesystem_length(const Vombra& v);

// ---- values (vombra.cpp)

// Stores `payload` as a new value: a new UUID, the current transaction,
// encryption when the settings ask for it, the file written. Returns the
// datum, in the caller's context. `may_modify`: the bytes are the caller's
// own copy, which encryption may overwrite; otherwise it works on a copy.
// `fn` names the SQL function in traces and error prefixes.
zeb::RawDatum store_new_value(std::string_view payload, bool may_modify, const std::string& fn);
// The plain content of a value as a new bytea in the caller's context
// (decrypted when needed); errors carry `fn` in their prefixes.
struct varlena* read_whole_value(const Vombra& rec, const std::string& fn);

// ---- vacuum (vacuum_worker.cpp)

// Registers one vacuum worker per database of the list (when preloaded)
// and reports the registration at WARNING.
void register_vacuum_workers();

// ---- trash (trash.cpp)

// Registers vombra.trash_retention (a GucContext) before the prefix is reserved.
void define_trash_settings(int context);
// The vacuum worker's emptying of the trash, when vombra.trash_retention
// says so; a failure is a WARNING.
void worker_empty_trash();

// ---- host security service (vombra.cpp)

class VombraError final : public zeb::Error {
public:
    enum class Kind { EncryptFailed, DecryptFailed, LmxOff };
    explicit VombraError(Kind k) : kind_(k) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    // A value the host cannot authenticate is corrupted (XX001); with the
    // service off it is not in the state to be read (55000).
    int sqlstate() const noexcept override;
    std::string hint() const override;

private:
    Kind kind_;
};

// Encrypts in place, bound to the value of `uuid` and `tx_min` in the
// current database; fills `header` (set to zero first).
zeb::Result<void, VombraError> encrypt_data(std::uint8_t* data, std::size_t len, const Uuid& uuid,
                                            std::uint64_t tx_min, FullCryptHeader& header);
// The decryption rule: plain values are left as they are; encrypted ones
// need the host's service switched on and are decrypted in place. Each
// database of binding_databases() is tried in turn.
zeb::Result<void, VombraError> decrypt_if_needed(const Vombra& v, std::uint8_t* data, std::size_t len);
// Decrypts an encrypted value in place, bound to the database `binding`.
zeb::Result<void, VombraError> decrypt_with_binding(const Vombra& v, std::uint8_t* data, std::size_t len,
                                                    std::uint32_t binding);

// ---- copies of a store (store_copy.cpp)

// The databases whose binding an encrypted value of this database's store
// may carry: this database first, then the databases that its store was
// copied from (a template and its own templates), newest first.
std::vector<std::uint32_t> binding_databases();
// Installs the hooks that copy a template's store at CREATE DATABASE and
// move a store into the root's trash at DROP DATABASE and DROP EXTENSION.
void install_store_hooks();

// The host's piecewise decryption of one value, bound as decrypt_if_needed
// binds it: for digests, which need no more than one piece at a time. The
// pieces are not authenticated until finish() succeeds.
class DecryptPieces {
public:
    // Whether the host offers piecewise decryption (lmx_host does).
    static bool available() noexcept;
    // Starts on `v`, which needs decryption: LmxOff when the service is
    // off, DecryptFailed when the host refuses the header.
    static zeb::Result<DecryptPieces, VombraError> start(const Vombra& v);
    // The same, bound to the database `binding`.
    static zeb::Result<DecryptPieces, VombraError> start(const Vombra& v, std::uint32_t binding);
    DecryptPieces(DecryptPieces&& o) noexcept : stream_(std::exchange(o.stream_, nullptr)) {}
    DecryptPieces& operator=(DecryptPieces&&) = delete;
    ~DecryptPieces();
    zeb::Result<void, VombraError> update(std::uint8_t* data, std::size_t len);
    // DecryptFailed unless every piece was authentic.
    zeb::Result<void, VombraError> finish();

private:
    explicit DecryptPieces(lmx2_decrypt_stream* s) noexcept : stream_(s) {}
    lmx2_decrypt_stream* stream_;
};

}  // namespace vombra

#define VOMBRA_TRACE(component, text)                                               \
    do {                                                                            \
        if (::vombra::trace_on()) ::zeb::report(::zeb::kDebug3, (component), __LINE__, (text)); \
    } while (0)
