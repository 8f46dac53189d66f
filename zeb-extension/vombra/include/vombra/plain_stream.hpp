// The plain content of a value read piece by piece: its file (or its trash
// place) opened once, each piece decrypted on the way when the value is
// stored encrypted. Include after "zebx/bindings/pg.hpp".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vombra/server.hpp"

namespace vombra {

// Why a stream failed: the file could not be read, or the value could not
// be decrypted (with the database binding tried).
struct StreamError {
    std::optional<VombraFilesystemError> file;
    std::optional<VombraError> crypt;
    bool decrypt_failed() const noexcept { return crypt && crypt->kind() == VombraError::Kind::DecryptFailed; }
    // Reports the error as an ERROR of `prefix` (file errors) or alone
    // (decryption errors).
    [[noreturn]] void raise(const char* component, std::uint32_t line, const std::string& prefix) const;
};

class PlainStream {
public:
    // Opens `v` bound to the database `binding` (one of binding_databases()).
    static zeb::Result<PlainStream, StreamError> open(const Vombra& v, std::uint32_t binding);
    PlainStream(PlainStream&&) noexcept = default;
    PlainStream& operator=(PlainStream&&) = delete;
    ~PlainStream() = default;

    std::uint64_t size() const noexcept { return size_; }
    bool encrypted() const noexcept { return pieces_.has_value() || whole_.has_value(); }
    // Fills `buf` up to `n` bytes (fewer only at the end); the pieces of an
    // encrypted value are authentic only once finish() succeeds.
    zeb::Result<std::size_t, StreamError> read(std::uint8_t* buf, std::size_t n);
    // Reads what is left and checks that every piece was authentic.
    zeb::Result<void, StreamError> finish();

private:
    PlainStream(ValueFileReader r, std::uint64_t size) : reader_(std::move(r)), size_(size) {}
    ValueFileReader reader_;
    std::uint64_t size_;
    std::optional<DecryptPieces> pieces_;
    // A host without piecewise decryption: the whole value, decrypted.
    std::optional<std::vector<std::uint8_t>> whole_;
    std::size_t whole_at_ = 0;
    bool finished_ = false;
};

// Runs `op` with a stream of `v`, trying each database binding in turn while
// decryption fails: a value of a database copied from another one is bound to
// the database that wrote it. `op` returns the stream error it met.
template <class Op>
auto with_plain_stream(const Vombra& v, Op&& op) -> decltype(op(std::declval<PlainStream&>())) {
    const std::vector<std::uint32_t> bindings = v.needs_decryption() ? binding_databases()
                                                                     : std::vector<std::uint32_t>{0};
    for (std::size_t i = 0;; ++i) {
        auto s = PlainStream::open(v, bindings[i]);
        if (!s.ok()) {
            if (s.error().decrypt_failed() && i + 1 < bindings.size()) continue;
            return zeb::fail(std::move(s).error());
        }
        auto r = op(*s);
        if (r.ok() || !r.error().decrypt_failed() || i + 1 >= bindings.size()) return r;
    }
}

}  // namespace vombra
