// The five server settings of libvombra, parsed into FilesystemParams.
// Server-free: the lookup of a setting's text is passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zebx/pure/error.hpp"
#include "zebx/pure/result.hpp"

namespace vombra {

inline constexpr const char* kSettingStoragePath = "vombra.filesystem_storage_path";
inline constexpr const char* kSettingDbList = "vombra.databases_for_vacuuming";
inline constexpr const char* kSettingRestartTime = "vombra.worker_restart_time";
inline constexpr const char* kSettingShouldEncrypt = "vombra.filesystem_lmx_mode";
inline constexpr const char* kSettingHostLmxMode = "lmx_mode";
inline constexpr std::int32_t kDefaultWorkerRestartTime = 18640;
inline constexpr const char* kSettingFullPassInterval = "vombra.full_pass_interval";
inline constexpr int kDefaultFullPassInterval = 86400;  // a day

struct FilesystemParams {
    std::string storage_path;
    std::string db_list;
    std::int32_t worker_restart_time = kDefaultWorkerRestartTime;
    std::uint8_t lmx_should_encrypt = 0;
    std::uint8_t lmx_can_decrypt = 0;

    bool operator==(const FilesystemParams&) const = default;
};

// Number rules: optional '+' (and '-' for the signed form), one or more
// ASCII digits, nothing else, no overflow.
std::optional<std::uint8_t> parse_flag(std::string_view text) noexcept;
std::optional<std::int32_t> parse_i32(std::string_view text) noexcept;

// The inconsistency: encryption asked for while the host service is off.
class ConfigError final : public zeb::Error {
public:
    std::string message() const override;
    int sqlstate() const noexcept override { return zeb::sqlstate::kInvalidParameterValue; }
};

// Reads the settings in their fixed order through `lookup` (unknown setting
// = empty text) and checks the inconsistency.
zeb::Result<FilesystemParams, ConfigError> build_filesystem_params(
    const std::function<std::string(const char*)>& lookup);

// "Some(FilesystemParams { storage_path: \"..\", ... })"
std::string params_debug_text(const std::optional<FilesystemParams>& p);

}  // namespace vombra
