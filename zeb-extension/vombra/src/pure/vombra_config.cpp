// Settings parsing of libvombra.
#include "vombra/vombra_config.hpp"

#include <limits>

#include "zebx/pure/quote.hpp"

namespace vombra {

namespace {

// Sign and digits per the number rules; the magnitude must fit in `limit`
// (which for a negative number is one more than the positive limit).
template <class T>
std::optional<T> parse_decimal(std::string_view s, bool allow_minus) noexcept {
    // Reads an optional sign and then only ASCII digits. `acc` is checked against `limit` after
    // every digit. For these types `limit` is at most 2^31, so `acc * 10 + 9` fits in an unsigned
    // long long, and the check runs before any wraparound could occur.
    bool negative = false;
    // A leading '+' is always taken, but '-' only when `allow_minus` is set. For `parse_flag`,
    // "-1" therefore reaches the digit loop and fails on '-'.
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // An empty string, or a sign with no digits after it, gives nullopt.
    if (s.empty()) return std::nullopt;
    using U = unsigned long long;
    // For `int32_t`, a negative number's limit is 2147483648, so "-2147483648" parses but
    // "2147483648" does not. For `uint8_t`, "256" fails once its third digit makes `acc` exceed
    // 255.
    const U limit = negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1
                             : static_cast<U>(std::numeric_limits<T>::max());
    U acc = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        acc = acc * 10 + static_cast<U>(c - '0');
        if (acc > limit) return std::nullopt;
    }
    // `acc` is at most 2^31 here, so negating it as a long long cannot overflow.
    if (negative) return static_cast<T>(-static_cast<long long>(acc));
    return static_cast<T>(acc);
}

}  // namespace

// Accepts 0 through 255, with an optional '+'.
std::optional<std::uint8_t> parse_flag(std::string_view text) noexcept {
    return parse_decimal<std::uint8_t>(text, false);
}

std::optional<std::int32_t> parse_i32(std::string_view text) noexcept {
    return parse_decimal<std::int32_t>(text, true);
}

std::string ConfigError::message() const {
    return std::string("Init vombra extension error: ") + kSettingShouldEncrypt + " ON but " + kSettingHostLmxMode +
           " OFF!";
}

// `lookup` is called once for each setting.
zeb::Result<FilesystemParams, ConfigError> build_filesystem_params(
    const std::function<std::string(const char*)>& lookup) {
    FilesystemParams p;
    // A missing or unparsable flag counts as 0.
    p.lmx_can_decrypt = parse_flag(lookup(kSettingHostLmxMode)).value_or(0);
    p.lmx_should_encrypt = parse_flag(lookup(kSettingShouldEncrypt)).value_or(0);
    // Encryption without decryption ends the call before the remaining settings are looked up.
    if (p.lmx_should_encrypt != 0 && p.lmx_can_decrypt == 0) return zeb::fail(ConfigError{});
    p.storage_path = lookup(kSettingStoragePath);
    // An unparsable or out-of-range restart time falls back to the default instead of failing.
    p.worker_restart_time = parse_i32(lookup(kSettingRestartTime)).value_or(kDefaultWorkerRestartTime);
    p.db_list = lookup(kSettingDbList);
    return p;
}

// Strings are passed through `quote_trace`, and the flags are printed as numbers.
std::string params_debug_text(const std::optional<FilesystemParams>& p) {
    if (!p) return "None";
    return "Some(FilesystemParams { storage_path: " + zeb::quote_trace(p->storage_path) +
           ", db_list: " + zeb::quote_trace(p->db_list) +
           ", worker_restart_time: " + std::to_string(p->worker_restart_time) +
           ", lmx_should_encrypt: " + std::to_string(p->lmx_should_encrypt) +
           ", lmx_can_decrypt: " + std::to_string(p->lmx_can_decrypt) + " })";
}

}  // namespace vombra
