// Key ring and AES-256-GCM of the security service, on OpenSSL's libcrypto.
#include "lmx_host/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace lmx_host {

// Clears the moved-from ring, so it holds no keys afterwards.
KeyRing::KeyRing(KeyRing&& o) noexcept : keys_(std::move(o.keys_)) { o.keys_.clear(); }

// Wipes this ring's own keys before taking the other's. The self-check keeps clear() from wiping
// the very keys being assigned.
KeyRing& KeyRing::operator=(KeyRing&& o) noexcept {
    if (this != &o) {
        clear();
        keys_ = std::move(o.keys_);
        o.keys_.clear();
    }
    return *this;
}

KeyRing::~KeyRing() { clear(); }

// OPENSSL_cleanse is not dropped as a dead store, so the keys are really overwritten before the
// vector forgets them.
void KeyRing::clear() noexcept {
    if (!keys_.empty()) OPENSSL_cleanse(keys_.data(), keys_.size() * sizeof(Key));
    keys_.clear();
}

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strips spaces, tabs and carriage returns, so CRLF line ends and padding around the id, colon and
// key are accepted.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool KeyRing::parse(std::string_view text, std::string& error) {
    clear();
    // Each line yields at most one key, so newlines plus one bounds the count: text with two
    // newlines reserves three slots. With that capacity push_back never reallocates.
    keys_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t line_no = 0;
    while (!text.empty()) {
        // The last line may lack a newline; nl is then npos and the rest is taken. Blank and
        // comment lines are counted too, so messages name the file's real line.
        const std::size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++line_no;
        if (line.empty() || line.front() == '#') continue;
        const std::size_t colon = line.find(':');
        const std::string where = "line " + std::to_string(line_no);
        if (colon == std::string_view::npos) {
            error = where + ": expected <key id>:<64 hexadecimal digits>";
            clear();
            return false;
        }
        std::string_view id_text = trim(line.substr(0, colon));
        std::string_view hex = trim(line.substr(colon + 1));
        std::uint64_t id = 0;
        // At most 20 characters, the digit count of UINT64_MAX, so long runs of leading zeros are
        // refused as well.
        bool id_ok = !id_text.empty() && id_text.size() <= 20;
        for (char c : id_text) {
            if (c < '0' || c > '9') {
                id_ok = false;
                break;
            }
            const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Refuses a digit that would carry id past UINT64_MAX. For 18446744073709551616, id
            // after nineteen digits is 1844674407370955161, and with d = 6 the bound (UINT64_MAX -
            // 6) / 10 is 1844674407370955160, so it fails. A final 5 gives the bound
            // 1844674407370955161 and is accepted.
            if (id > (UINT64_MAX - d) / 10) {
                id_ok = false;
                break;
            }
            id = id * 10 + d;
        }
        if (!id_ok || id == 0) {
            error = where + ": the key id must be a decimal number from 1 to 18446744073709551615";
            clear();
            return false;
        }
        Key k{};
        k.id = id;
        // Two digits per byte, high digit first: "a7" gives 10 << 4 | 7 = 167. Any other length
        // fails at once.
        bool hex_ok = hex.size() == 2 * kKeyBytes;
        for (std::size_t i = 0; hex_ok && i < kKeyBytes; ++i) {
            const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) hex_ok = false;
            else k.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
        }
        if (!hex_ok) {
            OPENSSL_cleanse(&k, sizeof k);
            error = where + ": the key must be 64 hexadecimal digits (256 bits)";
            clear();
            return false;
        }
        if (find(id) != nullptr) {
            OPENSSL_cleanse(&k, sizeof k);
            error = where + ": key id " + std::to_string(id) + " appears twice";
            clear();
            return false;
        }
        keys_.push_back(k);
        OPENSSL_cleanse(&k, sizeof k);
    }
    if (keys_.empty()) {
        error = "no key found";
        return false;
    }
    return true;
}

// The largest id wins whatever the file order. Returns null on an empty ring, which encrypt treats
// as failure.
const Key* KeyRing::active() const noexcept {
    const Key* best = nullptr;
    for (const auto& k : keys_)
        if (best == nullptr || k.id > best->id) best = &k;
    return best;
}

const Key* KeyRing::find(std::uint64_t id) const noexcept {
    for (const auto& k : keys_)
        if (k.id == id) return &k;
    return nullptr;
}

namespace {

// A heap buffer that is wiped before it is freed.
class WipedBuffer {
public:
    // The destructor wipes all n bytes, filled or not, on every exit from load_key_file,
    // exceptions included.
    explicit WipedBuffer(std::size_t n) : data_(new char[n]), size_(n) {}
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { OPENSSL_cleanse(data_.get(), size_); }
    char* data() noexcept { return data_.get(); }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

std::string quoted(const char* path) { return std::string("\"") + path + "\""; }

// The checks on the open key file; an empty text when it may be used.
std::string key_file_problem(const char* path, const struct stat& st, unsigned owner) {
    // The checks use the fstat result of the open descriptor. The first failing check gives the
    // message.
    if (!S_ISREG(st.st_mode)) return "key file " + quoted(path) + " is not a regular file";
    if (st.st_uid != owner)
        return "key file " + quoted(path) + " is owned by user id " + std::to_string(st.st_uid) +
               ", not by the server's user (" + std::to_string(owner) + ")";
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return "key file " + quoted(path) + " has group or world access; it must be readable by its owner only (0600)";
    // Checked before the read buffer is allocated, since that buffer is sized from st_size.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileBytes)
        return "key file " + quoted(path) + " is larger than " + std::to_string(kMaxKeyFileBytes) + " bytes";
    return {};
}

// Reads up to `cap` bytes; the count read, or -1 with errno set.
long read_all(int fd, char* buf, std::size_t cap) noexcept {
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t n = ::read(fd, buf + got, cap - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

}  // namespace

bool load_key_file(const char* path, unsigned owner, KeyRing& ring, std::string& error) noexcept {
    // Emptied first, so every failure path below leaves the ring without keys.
    ring.clear();
    try {
        // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps an open of a FIFO
        // from waiting for a writer; the FIFO is then refused as not a regular file. O_CLOEXEC
        // keeps the descriptor from programs run through exec.
        FileDescriptor fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) {
            error = "could not open key file " + quoted(path) + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        // fstat works on the descriptor, not stat on the path, so the file checked is the file
        // read.
        if (::fstat(fd.get(), &st) != 0) {
            error = "could not access key file " + quoted(path) + ": " + std::strerror(errno);
            return false;
        }
        if (std::string problem = key_file_problem(path, st, owner); !problem.empty()) {
            error = std::move(problem);
            return false;
        }
        // One byte more than the size, to notice a file that grew.
        const std::size_t cap = static_cast<std::size_t>(st.st_size) + 1;
        WipedBuffer buf(cap);
        const long n = read_all(fd.get(), buf.data(), cap);
        // Filling all cap bytes means the file grew after fstat: a 70-byte file gets cap 71, and
        // reading 71 bytes is refused. A file that shrank is parsed with the bytes read.
        if (n < 0 || static_cast<std::size_t>(n) == cap) {
            error = "could not read key file " + quoted(path) + (n < 0 ? std::string(": ") + std::strerror(errno)
                                                                       : std::string(": it changed while read"));
            return false;
        }
        std::string err;
        if (!ring.parse(std::string_view(buf.data(), static_cast<std::size_t>(n)), err)) {
            error = "invalid key file " + quoted(path) + ": " + err;
            return false;
        }
        return true;
    } catch (...) {
        ring.clear();
        error = "could not load the key file";
        return false;
    }
}

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The associated data: the key id (so that a header moved to another key
// cannot pass) and then the caller's context (so that the bytes and header
// cannot pass as another value's).
bool add_associated_data(EVP_CIPHER_CTX* ctx, std::uint64_t key_id, Context context, bool enc) noexcept {
    // The key id goes in as 8 bytes, least significant first on any host: id 7 gives 07 00 00 00
    // 00 00 00 00. A null output pointer makes the update take associated data, which must precede
    // the value.
    unsigned char id[8];
    for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(key_id >> (8 * i));
    int out = 0;
    auto update = [&](const unsigned char* p, std::size_t n) {
        // Refuses lengths above INT_MAX instead of letting the cast truncate them.
        if (n > static_cast<std::size_t>(INT_MAX)) return false;
        return (enc ? EVP_EncryptUpdate(ctx, nullptr, &out, p, static_cast<int>(n))
                    : EVP_DecryptUpdate(ctx, nullptr, &out, p, static_cast<int>(n))) == 1;
    };
    return update(id, sizeof id) && (context.empty() || update(context.data(), context.size()));
}

// EVP updates take an int length: large values go through in slices.
bool update_in_place(EVP_CIPHER_CTX* ctx, unsigned char* data, std::uint64_t len, bool enc) noexcept {
    // Slices of 2^30 bytes fit an int: 2.5 GiB goes as 1, 1 and 0.5 GiB. GCM outputs as many bytes
    // as it takes, so any other count counts as failure.
    constexpr std::uint64_t kSlice = 1u << 30;
    while (len > 0) {
        const int n = static_cast<int>(std::min(len, kSlice));
        int out = 0;
        const int rc = enc ? EVP_EncryptUpdate(ctx, data, &out, data, n) : EVP_DecryptUpdate(ctx, data, &out, data, n);
        if (rc != 1 || out != n) return false;
        data += n;
        len -= static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

bool encrypt(const KeyRing& ring, unsigned char* data, std::uint64_t len, lmx2_crypt_header& header,
             Context context) noexcept {
    const Key* key = ring.active();
    if (key == nullptr || (data == nullptr && len != 0)) return false;
    // The header is built locally and copied out only after every step succeeds, so a failure
    // leaves the caller's header alone. Zero-initialising it keeps nonce bytes 12 to 15 zero, as
    // DecryptStream::begin requires.
    lmx2_crypt_header h{};
    if (RAND_bytes(h.nonce, static_cast<int>(kNonceBytes)) != 1) return false;
    h.key_id = key->id;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int out = 0;
    // The nonce length must be set before the key and nonce are given, and associated data must
    // precede the value. The final call writes no bytes for GCM, so data + len only marks the end.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes, h.nonce) != 1 ||
        !add_associated_data(ctx.get(), h.key_id, context, true) ||
        !update_in_place(ctx.get(), data, len, true) || EVP_EncryptFinal_ex(ctx.get(), data + len, &out) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof h.tag, h.tag) != 1) {
        if (len != 0) OPENSSL_cleanse(data, len);
        return false;
    }
    header = h;
    return true;
}

struct DecryptStream::State {
    Ctx ctx;
    unsigned char tag[16];
};

DecryptStream::DecryptStream() noexcept = default;
DecryptStream::~DecryptStream() = default;

std::unique_ptr<DecryptStream> DecryptStream::begin(const KeyRing& ring, const lmx2_crypt_header& header,
                                                    Context context) noexcept {
    // Refuses before allocating anything: an unknown id, id 0, or a nonzero byte beyond the 12
    // nonce bytes that encrypt writes.
    const Key* key = ring.find(header.key_id);
    if (key == nullptr || header.key_id == 0) return nullptr;
    for (std::size_t i = kNonceBytes; i < sizeof header.nonce; ++i)
        if (header.nonce[i] != 0) return nullptr;
    // A failed new is caught here. On a failed OpenSSL step, the unique_ptr frees the partly built
    // stream.
    try {
        std::unique_ptr<DecryptStream> s(new DecryptStream());
        s->state_.reset(new State{Ctx(EVP_CIPHER_CTX_new()), {}});
        EVP_CIPHER_CTX* ctx = s->state_->ctx.get();
        std::memcpy(s->state_->tag, header.tag, sizeof s->state_->tag);
        if (ctx == nullptr || EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key->bytes, header.nonce) != 1 ||
            !add_associated_data(ctx, header.key_id, context, false))
            return nullptr;
        return s;
    } catch (...) {
        return nullptr;
    }
}

bool DecryptStream::update(unsigned char* data, std::uint64_t len) noexcept {
    if (data == nullptr && len != 0) return false;
    return update_in_place(state_->ctx.get(), data, len, false);
}

// The expected tag is set only now, and the final call compares it with the tag over the
// associated data and all pieces. GCM writes no bytes here, so none is only an output slot.
bool DecryptStream::finish() noexcept {
    int out = 0;
    unsigned char none[16];
    return EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof state_->tag, state_->tag) == 1 &&
           EVP_DecryptFinal_ex(state_->ctx.get(), none, &out) == 1;
}

bool decrypt(const KeyRing& ring, unsigned char* data, std::uint64_t len, const lmx2_crypt_header& header,
             Context context) noexcept {
    if (data == nullptr && len != 0) return false;
    // Whole-value decryption is a stream with one piece. A refusal from begin also reaches the
    // wipe, so the bytes are wiped whenever begin, update or finish fails.
    auto stream = DecryptStream::begin(ring, header, context);
    if (stream && stream->update(data, len) && stream->finish()) return true;
    // Never leave unauthenticated plain text behind.
    if (len != 0) OPENSSL_cleanse(data, len);
    return false;
}

}  // namespace lmx_host
