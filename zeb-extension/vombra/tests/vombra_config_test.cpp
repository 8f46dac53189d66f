/*
 * Tests the vombra settings layer: the strict flag and signed 32-bit number parsers, and
 * build_filesystem_params. That function reads settings through a lookup callback and turns them
 * into FilesystemParams. A recording Settings fake serves as the callback, so each test can check
 * both the values produced and the order in which names are asked for. Numbers that do not parse
 * fall back to defaults without failing.
 */
#include "vombra/vombra_config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vombra {
namespace {

// parse_flag accepts an optional '+' and decimal digits, leading zeros allowed, with a value from
// 0 to 255. Any '-' sign (even on zero), whitespace, other characters, an empty string or overflow
// gives nullopt.
TEST(NumberRules, Flag) {
    struct Case {
        const char* text;
        std::optional<std::uint8_t> want;
    } cases[] = {
        {"0", 0}, {"1", 1}, {"+1", 1}, {"255", 255}, {"007", 7},
        {"256", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt}, {"on", std::nullopt},
        {"true", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"1.0", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_flag(c.text), c.want) << '"' << c.text << '"';
}

// parse_i32 accepts one optional sign, so "-0" gives 0, across the full int32 range. One past
// either bound, a second sign, trailing text or whitespace gives nullopt.
TEST(NumberRules, SignedInt) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> want;
    } cases[] = {
        {"18640", 18640}, {"-5", -5}, {"+5", 5}, {"-0", 0}, {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"99999999999", std::nullopt}, {"abc", std::nullopt}, {"--5", std::nullopt}, {"+-5", std::nullopt},
        {"-", std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt}, {"5s", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_i32(c.text), c.want) << '"' << c.text << '"';
}

// Lookup fake: records every name asked for in call order, and answers an unset name with an empty
// string.
struct Settings {
    std::map<std::string, std::string> values;
    std::vector<std::string> order;
    std::string operator()(const char* name) {
        order.push_back(name);
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// Passes s by reference into the lookup so that the order it records is still there after the
// call.
zeb::Result<FilesystemParams, ConfigError> build(Settings& s) {
    return build_filesystem_params([&](const char* n) { return s(n); });
}

TEST(FillParams, NothingSetGivesDefaults) {
    Settings s;
    auto p = build(s);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value(), FilesystemParams{});
    EXPECT_EQ(p->worker_restart_time, 18640);
    // The lookup order is fixed, with lmx_mode read before any vombra.* name.
    EXPECT_EQ(s.order, (std::vector<std::string>{"lmx_mode", "vombra.filesystem_lmx_mode",
                                                 "vombra.filesystem_storage_path", "vombra.worker_restart_time",
                                                 "vombra.databases_for_vacuuming"}));
}

// restart falls back to 18640 when it does not parse. lmx_can_decrypt follows lmx_mode alone, and
// lmx_should_encrypt needs both flags at 1. A filesystem mode of 1 with lmx_mode unset, "0" or
// "on" fails. A filesystem value that does not parse as a flag, such as "256", counts as off.
TEST(FillParams, ValuesAndInvalidNumbers) {
    struct Case {
        std::map<std::string, std::string> set;
        bool ok;
        int restart;
        int encrypt;
        int decrypt;
    } cases[] = {
        {{{"vombra.worker_restart_time", "-5"}}, true, -5, 0, 0},
        {{{"vombra.worker_restart_time", "abc"}}, true, 18640, 0, 0},
        {{{"vombra.worker_restart_time", "99999999999"}}, true, 18640, 0, 0},
        {{{"vombra.filesystem_lmx_mode", "on"}}, true, 18640, 0, 0},  // not a number: off, no error
        {{{"vombra.filesystem_lmx_mode", "1"}, {"lmx_mode", "1"}}, true, 18640, 1, 1},
        {{{"lmx_mode", "1"}}, true, 18640, 0, 1},
        {{{"vombra.filesystem_lmx_mode", "1"}}, false, 0, 0, 0},
        {{{"vombra.filesystem_lmx_mode", "1"}, {"lmx_mode", "0"}}, false, 0, 0, 0},
        {{{"vombra.filesystem_lmx_mode", "1"}, {"lmx_mode", "on"}}, false, 0, 0, 0},
        {{{"vombra.filesystem_lmx_mode", "256"}, {"lmx_mode", "0"}}, true, 18640, 0, 0},
    };
    for (const auto& c : cases) {
        Settings s;
        s.values = c.set;
        auto p = build(s);
        ASSERT_EQ(p.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(p.error().message(),
                      "Init vombra extension error: vombra.filesystem_lmx_mode ON but lmx_mode OFF!");
            continue;
        }
        EXPECT_EQ(p->worker_restart_time, c.restart);
        EXPECT_EQ(p->lmx_should_encrypt, c.encrypt);
        EXPECT_EQ(p->lmx_can_decrypt, c.decrypt);
    }
}

TEST(FillParams, DebugForm) {
    Settings s;
    // The debug text wraps present params in Some(...) and quotes string fields with inner quotes
    // backslash-escaped. The stored path itself stays unescaped.
    s.values = {{"vombra.filesystem_storage_path", "/srv/vb \"x\""}, {"vombra.databases_for_vacuuming", "db1, db2"}};
    auto p = build(s);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(params_debug_text(p.value()),
              "Some(FilesystemParams { storage_path: \"/srv/vb \\\"x\\\"\", db_list: \"db1, db2\", "
              "worker_restart_time: 18640, lmx_should_encrypt: 0, lmx_can_decrypt: 0 })");
    EXPECT_EQ(p->storage_path, "/srv/vb \"x\"");
    EXPECT_EQ(params_debug_text(std::nullopt), "None");
}

}  // namespace
}  // namespace vombra
