// A value's plain content, piece by piece (see vombra/plain_stream.hpp).
#include "zebx/bindings/pg.hpp"

#include <algorithm>
#include <cstring>

#include "vombra/plain_stream.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"

namespace vombra {

// A file cause is checked first and carries `prefix`; a decryption cause is raised with an empty
// prefix, and the panic is reached only after neither branch raised.
void StreamError::raise(const char* component, std::uint32_t line, const std::string& prefix) const {
    if (file) zeb::raise_error(component, line, prefix.c_str(), *file, false);
    if (crypt) zeb::raise_error(component, line, "", *crypt, false);
    zeb::panic("stream error without a cause");
}

namespace {
// Sets only the file cause, so `raise` finds exactly one cause.
StreamError file_error(VombraFilesystemError e) {
    StreamError s;
    s.file.emplace(std::move(e));
    return s;
}
StreamError crypt_error(VombraError e) {
    StreamError s;
    s.crypt.emplace(e);
    return s;
}
}  // namespace

// The stream takes one of three shapes: an unencrypted file is read as is; with DecryptPieces
// available, each read is decrypted as it arrives; otherwise the whole file is read and decrypted
// here, and later reads copy from memory.
zeb::Result<PlainStream, StreamError> PlainStream::open(const Vombra& v, std::uint32_t binding) {
    auto reader = filesystem_open(v);
    if (!reader.ok()) return zeb::fail(file_error(std::move(reader).error()));
    auto size = reader->size();
    if (!size.ok()) return zeb::fail(file_error(std::move(size).error()));
    PlainStream s(std::move(reader).value(), *size);
    if (!v.needs_decryption()) return s;
    if (DecryptPieces::available()) {
        auto p = DecryptPieces::start(v, binding);
        if (!p.ok()) return zeb::fail(crypt_error(p.error()));
        s.pieces_.emplace(std::move(p).value());
        return s;
    }
    // The buffer is sized from the file's length, and the resize below trims it when fewer bytes
    // were read than that length.
    std::vector<std::uint8_t> all(static_cast<std::size_t>(*size));
    auto got = s.reader_.read_into(all.data(), all.size(), [] { zeb::check_for_interrupts(); });
    if (!got.ok()) return zeb::fail(file_error(std::move(got).error()));
    all.resize(*got);
    auto dec = decrypt_with_binding(v, all.data(), all.size(), binding);
    if (!dec.ok()) return zeb::fail(crypt_error(dec.error()));
    // `all` is kept as the plain content after decrypt_with_binding has run on it.
    s.whole_.emplace(std::move(all));
    return s;
}

// From memory, `k` is whatever is left past `whole_at_`: with 10 bytes, `whole_at_` 8 and `n` 4,
// this returns 2, then 0 as the end.
zeb::Result<std::size_t, StreamError> PlainStream::read(std::uint8_t* buf, std::size_t n) {
    if (whole_) {
        const std::size_t k = std::min(n, whole_->size() - whole_at_);
        if (k != 0) std::memcpy(buf, whole_->data() + whole_at_, k);
        whole_at_ += k;
        return k;
    }
    auto got = reader_.read_into(buf, n);
    if (!got.ok()) return zeb::fail(file_error(std::move(got).error()));
    // A read of 0 bytes is the end of the file, and nothing is passed to the decryptor then.
    if (pieces_ && *got != 0) {
        auto dec = pieces_->update(buf, *got);
        if (!dec.ok()) return zeb::fail(crypt_error(dec.error()));
    }
    return *got;
}

// Only piecewise decryption needs this; any bytes not yet read are drained through `read` so the
// decryptor sees the whole file before its own finish, and `finished_` stays false on failure.
zeb::Result<void, StreamError> PlainStream::finish() {
    if (finished_ || !pieces_) {
        finished_ = true;
        return {};
    }
    std::vector<std::uint8_t> rest(kIoChunk);
    for (;;) {
        auto got = read(rest.data(), rest.size());
        if (!got.ok()) return zeb::fail(std::move(got).error());
        if (*got == 0) break;
        zeb::check_for_interrupts();
    }
    auto fin = pieces_->finish();
    if (!fin.ok()) return zeb::fail(crypt_error(fin.error()));
    finished_ = true;
    return {};
}

}  // namespace vombra
