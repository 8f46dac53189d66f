/*
 * Tests the pure helper layer: C format-string escaping, error cause chains and report facts, name
 * and trace quoting, UTF-8 checking, varlena header layout, panics with a fault hook, and Result
 * propagation. Each test calls the library directly and compares its exact strings, sizes or
 * header bytes, so any change to message wording or escaping rules must be matched here. The panic
 * test installs a process-wide fault hook and removes it again before it ends, so it does not
 * affect later tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zebx/pure/error.hpp"
#include "zebx/pure/format.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/quote.hpp"
#include "zebx/pure/result.hpp"
#include "zebx/pure/utf8.hpp"
#include "zebx/pure/varlena_layout.hpp"

using namespace std::string_literals;

// Escaped output must print literally through a printf-style function: each '%' and backslash is
// doubled, and an embedded NUL is replaced by a non-NUL byte (0x14 here) so the string cannot end
// early. Multi-byte UTF-8 passes through unchanged.
TEST(FormatForC, EscapesDirectivesBackslashesAndNul) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"50%", "50%%"},
        {"%s%n", "%%s%%n"},
        {"a\\b", "a\\\\b"},
        {"nul\0inside"s, "nul\x14inside"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        auto f = zeb::format_for_c(c.in);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(std::string(f->view()), c.out) << c.in;
        // len() counts the terminating NUL, so "50%" escapes to "50%%" with a len() of 5.
        EXPECT_EQ(f->len(), c.out.size() + 1);
        EXPECT_EQ(std::strlen(f->c_str()), c.out.size()) << "no NUL before the end";
    }
}

// Every '%' doubles, so 1000 input bytes must become 2000 output bytes, which means the buffer has
// to grow.
TEST(FormatForC, GrowsBeyondInitialCapacity) {
    std::string big(1000, '%');
    auto f = zeb::format_for_c(big);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->view().size(), 2000u);
}

TEST(ChainOfCauses, PrintsEachCauseOnItsOwnLine) {
    zeb::MessageError alone("top");
    EXPECT_EQ(zeb::chain_of_causes(alone), "top");

    // Each cause is printed on its own line after a single "Caused by:" heading, indented with "
    // -> ", innermost last.
    zeb::MessageError one("top", zeb::box<zeb::MessageError>("middle"));
    EXPECT_EQ(zeb::chain_of_causes(one), "top\nCaused by:\n  -> middle");

    zeb::MessageError two("top", zeb::box<zeb::MessageError>("middle", zeb::box<zeb::MessageError>("root")));
    EXPECT_EQ(zeb::chain_of_causes(two), "top\nCaused by:\n  -> middle\n  -> root");
}

// The outer error sets only a detail, so the sqlstate and hint must come from the inner error,
// while the outer detail wins over the inner one.
TEST(ReportFacts, TakesEachFromTheOutermostErrorThatGivesIt) {
    using zeb::MessageError;
    auto inner = zeb::box<MessageError>(MessageError("no such model")
                                            .with_sqlstate(zeb::sqlstate::kUndefinedObject)
                                            .with_detail("inner detail")
                                            .with_hint("inner hint"));
    MessageError outer = MessageError("load failed", std::move(inner)).with_detail("outer detail");
    zeb::ReportFacts f = zeb::report_facts(outer);
    EXPECT_EQ(f.sqlstate, zeb::sqlstate::kUndefinedObject);
    EXPECT_EQ(f.detail, "outer detail");
    EXPECT_EQ(f.hint, "inner hint");
    // An error that never sets a sqlstate reports kNone, and the all-zero code "00000" parses to
    // 0.
    EXPECT_EQ(zeb::report_facts(MessageError("plain")).sqlstate, zeb::sqlstate::kNone);
    EXPECT_EQ(zeb::make_sqlstate("00000"), 0);
}

// Every byte outside printable ASCII becomes a \xNN escape, including each byte of a valid UTF-8
// character, as "\xc3\xa9" shows.
TEST(QuoteName, EscapesByteWise) {
    EXPECT_EQ(zeb::quote_name("model_1"), "\"model_1\"");
    EXPECT_EQ(zeb::quote_name("a\"b'c\\d"), "\"a\\\"b\\'c\\\\d\"");
    EXPECT_EQ(zeb::quote_name("\t\r\n"), "\"\\t\\r\\n\"");
    EXPECT_EQ(zeb::quote_name("\x01\x7f\xff"), "\"\\x01\\x7f\\xff\"");
    EXPECT_EQ(zeb::quote_name("\xc3\xa9"), "\"\\xc3\\xa9\"");
}

TEST(QuoteTrace, EscapesControlCharactersKeepsUnicode) {
    EXPECT_EQ(zeb::quote_trace("/var/lib/x"), "\"/var/lib/x\"");
    EXPECT_EQ(zeb::quote_trace("a\0b"s), "\"a\\0b\"");
    EXPECT_EQ(zeb::quote_trace("\t\"\\"), "\"\\t\\\"\\\\\"");
    EXPECT_EQ(zeb::quote_trace("\x01"), "\"\\u{1}\"");
    EXPECT_EQ(zeb::quote_trace("'\xc3\xa9'"), "\"'\xc3\xa9'\"");
}

// "of N bytes" counts the bytes of the bad sequence that were accepted before it failed. For
// example, in "x\xe2\x82(" the lead byte at index 1 and one continuation byte are read before '('
// breaks the sequence, which gives 2. Input that simply ends inside a sequence is reported as
// incomplete instead.
TEST(Utf8, ReportsIndexAndLengthOfTheFirstBadSequence) {
    struct Case {
        std::string in;
        std::string msg;  // empty: valid
    } cases[] = {
        {"", ""},
        {"ascii", ""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xf0", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto e = zeb::check_utf8(c.in);
        if (c.msg.empty()) {
            EXPECT_FALSE(e.has_value()) << c.in;
        } else {
            ASSERT_TRUE(e.has_value()) << c.in;
            EXPECT_EQ(e->message(), c.msg);
        }
    }
}

namespace vl = zeb::varlenas;

// The total size is the payload plus a 4-byte header, so 1073741819 + 4 = 1073741823 is the
// largest size allowed. One more payload byte gives 1073741824, which is rejected.
TEST(VarlenaLayout, SizeLimits) {
    auto ok = vl::total_size_for(1073741819);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), 1073741823u);
    auto too_big = vl::total_size_for(1073741820);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().message(),
              "The specified size of varlena('1073741824') is greater than the allowed size('1073741823').");
}

// With an empty payload the total is the 4-byte header alone. The expected header word 16 equals
// that 4 shifted left by two.
TEST(VarlenaLayout, EmptyPayloadHasHeaderWord16) {
    std::vector<std::uint8_t> buf(4);
    vl::write_4b(buf.data(), {});
    std::uint32_t w;
    std::memcpy(&w, buf.data(), 4);
    EXPECT_EQ(w, 16u);
    auto d = vl::decode(buf.data());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->kind, vl::HeaderKind::FourByte);
    EXPECT_EQ(d->len, 0u);
}

TEST(VarlenaLayout, DecodesBothHeaderKindsAndRejectsCompressed) {
    std::uint8_t payload[] = {'a', 'b', 'c'};
    std::vector<std::uint8_t> four(7);
    vl::write_4b(four.data(), payload);
    auto d4 = vl::decode(four.data());
    ASSERT_TRUE(d4.ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d4->payload), d4->len), "abc");

    // The one-byte header stores the total length, header included, shifted left by one, with the
    // low bit set. So (4 << 1) | 1 gives 3 payload bytes, and (1 << 1) | 1 gives an empty payload.
    std::uint8_t one[] = {static_cast<std::uint8_t>((4 << 1) | 1), 'x', 'y', 'z'};
    auto d1 = vl::decode(one);
    ASSERT_TRUE(d1.ok());
    EXPECT_EQ(d1->kind, vl::HeaderKind::OneByte);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d1->payload), d1->len), "xyz");

    std::uint8_t one_empty[] = {static_cast<std::uint8_t>((1 << 1) | 1)};
    auto d0 = vl::decode(one_empty);
    ASSERT_TRUE(d0.ok());
    EXPECT_EQ(d0->len, 0u);

    // A first byte of 0x02 is neither a one-byte header nor the four-byte form, and decode must
    // reject it.
    std::uint8_t compressed[] = {0x02, 0, 0, 0};
    auto dc = vl::decode(compressed);
    ASSERT_FALSE(dc.ok());
    EXPECT_EQ(dc.error().message(), "Invalid varlena type.");
}

TEST(VarlenaLayout, ErrorMessages) {
    EXPECT_EQ(vl::Error::null_pointer().message(), "NULL pointer was passed to the function.");
    EXPECT_EQ(vl::Error::memory_allocation().message(), "Failed to allocate memory for varlena.");
    EXPECT_EQ(vl::Error::invalid_layout({5, 3}).message(), "Unable to create layout with size 5, align 3");
    EXPECT_EQ(vl::Error::invalid_encoding("KOI9").message(), "Invalid encoding name of KOI9");
}

TEST(Panic, CarriesTextAndLocationAndRunsHook) {
    // The counter is static so that the lambda can use it without capturing anything.
    static int calls = 0;
    zeb::set_fault_hook([](const std::string* msg, const zeb::SourceLocation*) {
        ++calls;
        // Returning true for "boom" is what the test expects to see later as p.logged().
        return *msg == "boom";
    });
    try {
        zeb::panic("boom");
        FAIL();
    } catch (const zeb::Panic& p) {
        EXPECT_EQ(p.text(), "boom");
        EXPECT_TRUE(p.logged());
        EXPECT_GT(p.location().line(), 0u);
    }
    // The hook is global, so it is cleared before the call count is checked so that later panics
    // do not run it.
    zeb::set_fault_hook(nullptr);
    EXPECT_EQ(calls, 1);
}

TEST(Result, ValueErrorAndPropagation) {
    auto f = [](int x) -> zeb::Result<int, zeb::MessageError> {
        if (x < 0) return zeb::fail(zeb::MessageError("negative"));
        return x * 2;
    };
    // For g(2), f gives 4 and g adds 1, which is 5. For g(-1), ZEB_TRY returns f's error at once,
    // so the + 1 never runs, and calling value() on that error result throws Panic.
    auto g = [&](int x) -> zeb::Result<int, zeb::MessageError> { return ZEB_TRY(f(x)) + 1; };
    EXPECT_EQ(g(2).value(), 5);
    EXPECT_EQ(g(-1).error().message(), "negative");
    EXPECT_THROW((void)g(-1).value(), zeb::Panic);
}
