/*
 * Unit tests for the backtrace pieces: the JSON document written for a backtrace, the packed
 * SQLSTATE codes that decide whether a backtrace is written, and the age and count selectors fed
 * with fixed times. They also run the full cleanup against a fresh temporary directory and check a
 * live capture for its first resolved frame. The selector tests use a fixed clock point so every
 * age is exact. The directory tests depend on real file times, so they space the files out with
 * short sleeps.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "zeb/panic/backtrace_capture.hpp"
#include "zeb/panic/backtrace_cleanup.hpp"
#include "zeb/panic/backtrace_format.hpp"

namespace bt = zeb::backtrace;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Builds one resolved frame and one unresolved frame. The resolved frame lists an inlined function
// (no address or column, and a name with a non-printing byte) before the function that owns the
// code; the unresolved frame has only its instruction pointer.
bt::ZebBacktrace two_frames() {
    bt::BacktraceSymbol inlined{std::string("f\x01"), std::nullopt, std::string("a.hpp"), 7u, std::nullopt};
    bt::BacktraceSymbol owner{std::string("g"), 4096u, std::string("b.cpp"), 12u, 3u};
    bt::BacktraceFrame resolved{4100, 4096, 1024, std::vector<bt::BacktraceSymbol>{inlined, owner}};
    bt::BacktraceFrame unresolved{77, 77, std::nullopt, std::nullopt};
    return bt::ZebBacktrace{{resolved, unresolved}};
}

// The frames part of the expected document, indented for its place inside the backtrace object.
const char* const kFramesText =
    "    \"frames\": [\n"
    "      {\n"
    "        \"ip\": 4100,\n"
    "        \"symbol_address\": 4096,\n"
    "        \"module_base_address\": 1024,\n"
    "        \"symbols\": [\n"
    "          {\n"
    "            \"name\": [\n"
    "              102,\n"
    "              1\n"
    "            ],\n"
    "            \"addr\": null,\n"
    "            \"filename\": \"a.hpp\",\n"
    "            \"lineno\": 7,\n"
    "            \"colno\": null\n"
    "          },\n"
    "          {\n"
    "            \"name\": [\n"
    "              103\n"
    "            ],\n"
    "            \"addr\": 4096,\n"
    "            \"filename\": \"b.cpp\",\n"
    "            \"lineno\": 12,\n"
    "            \"colno\": 3\n"
    "          }\n"
    "        ]\n"
    "      },\n"
    "      {\n"
    "        \"ip\": 77,\n"
    "        \"symbol_address\": 77,\n"
    "        \"module_base_address\": null,\n"
    "        \"symbols\": null\n"
    "      }\n"
    "    ]\n";

}  // namespace

TEST(BacktraceDocument, FaultOriginThenFramesInnermostFirst) {
    const std::string expected = std::string("{\n"
                                             "  \"origin\": {\n"
                                             "    \"file\": \"src/x.cpp\",\n"
                                             "    \"line\": 42\n"
                                             "  },\n"
                                             "  \"backtrace\": {\n") +
                                 kFramesText + "  }\n}";
    EXPECT_EQ(bt::backtrace_document(two_frames(), bt::PanicOrigin{"src/x.cpp", 42}), expected);
}

// An empty frame list prints as [] and a missing origin as null.
TEST(BacktraceDocument, RequestWithoutOriginAndWithoutFrames) {
    EXPECT_EQ(bt::backtrace_document(bt::ZebBacktrace{}, std::nullopt),
              "{\n"
              "  \"origin\": null,\n"
              "  \"backtrace\": {\n"
              "    \"frames\": []\n"
              "  }\n"
              "}");
}

// The three codes given here must not write a backtrace; the fault code, XX000 and 0 must.
TEST(BacktraceSqlstate, PackedCodesAndTheCodesThatWriteNothing) {
    EXPECT_EQ(bt::kFaultSqlstate, 515);
    EXPECT_EQ(bt::pack_sqlstate("28000"), 514);
    EXPECT_EQ(bt::pack_sqlstate("3D000"), 1283);
    EXPECT_EQ(bt::pack_sqlstate("28P01"), 16908802);
    for (const char* s : {"28000", "3D000", "28P01"}) {
        // Each code is copied into a writable six-byte buffer, terminator included, so the call is
        // made on an array rather than on a literal.
        char code[6];
        std::copy(s, s + 6, code);
        EXPECT_FALSE(bt::sqlstate_writes_backtrace(bt::pack_sqlstate(code))) << s;
    }
    EXPECT_TRUE(bt::sqlstate_writes_backtrace(bt::kFaultSqlstate));
    EXPECT_TRUE(bt::sqlstate_writes_backtrace(bt::pack_sqlstate("XX000")));
    EXPECT_TRUE(bt::sqlstate_writes_backtrace(0));
}

namespace {

// A fixed point 1,000,000 s after the clock's epoch, so every age below is exact.
const bt::Clock::time_point kNow = bt::Clock::time_point(seconds(1'000'000));

bt::DirEntry file_at(const char* name, long age_seconds) {
    return bt::DirEntry{name, true, kNow - seconds(age_seconds)};
}

}  // namespace

TEST(BacktraceCleanupSelection, ByAge) {
    const std::vector<bt::DirEntry> entries = {
        file_at("old", 100),
        file_at("edge", 60),                      // exactly at the limit: kept
        file_at("new", 10),
        bt::DirEntry{"dir", false, kNow - seconds(500)},  // not a regular file
        bt::DirEntry{"unknown", true, std::nullopt},       // no creation time
        file_at("older", 1000),
    };
    // The limit is 999,940 s. old (999,900) and older (999,000) fall before it; edge equals it and
    // is kept; dir is not a regular file; and unknown has no time.
    EXPECT_EQ(bt::select_aged(entries, kNow, 60), (std::vector<std::size_t>{0, 5}));
    EXPECT_TRUE(bt::select_aged(entries, kNow, 0).empty());
    EXPECT_TRUE(bt::select_aged(entries, kNow, -5).empty());
}

TEST(BacktraceCleanupSelection, ByCount) {
    const std::vector<bt::DirEntry> five = {file_at("c", 30), file_at("a", 50), file_at("e", 10),
                                            file_at("b", 40), file_at("d", 20)};
    struct Case {
        std::int32_t max_count;
        std::vector<std::size_t> deleted;
    };
    // With ages 30, 50, 10, 40 and 20, the oldest-first order is indices 1, 3, 0, 4, 2. A limit of
    // 3 leaves a surplus of 2, and a limit of 1 leaves a surplus of 4.
    const Case cases[] = {
        {3, {1, 3}},  // the two oldest, oldest first
        {1, {1, 3, 0, 4}},
        {5, {}},
        {6, {}},
        {0, {}},
        {-1, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(bt::select_surplus(five, kNow, c.max_count), c.deleted) << c.max_count;

    // Entries that are not regular files are never deleted but still count;
    // an unknown creation time sorts as now.
    const std::vector<bt::DirEntry> mixed = {bt::DirEntry{"dir", false, kNow - seconds(99)},
                                             bt::DirEntry{"unknown", true, std::nullopt}, file_at("x", 5),
                                             file_at("y", 1)};
    // Oldest first, the order is dir, x, y, then unknown at now. A limit of 2 takes dir and x, of
    // which only x is removed; a limit of 1 adds y.
    EXPECT_EQ(bt::select_surplus(mixed, kNow, 2), (std::vector<std::size_t>{2}));
    EXPECT_EQ(bt::select_surplus(mixed, kNow, 1), (std::vector<std::size_t>{2, 3}));
}

namespace {

class BacktraceDir : public ::testing::Test {
protected:
    // mkdtemp replaces the X's with a unique name and creates the directory.
    void SetUp() override {
        char tmpl[] = "/tmp/zeb_backtrace_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void make_file(const std::string& name) {
        std::ofstream(dir_ / name) << "{}";
        // Creation times are kept at the kernel's clock tick: space the files.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // Sorted, because directory order is unspecified.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(BacktraceDir, CountKeepsTheNewestAndLeavesOtherEntries) {
    fs::create_directory(dir_ / "a_subdir");
    // A link to a missing target. examine does not follow it, so it is seen as a link, not as a
    // regular file.
    fs::create_symlink("missing-target", dir_ / "b_link");
    for (const char* n : {"f1", "f2", "f3", "f4", "f5"}) make_file(n);
    // Seven entries, at most five kept: the two oldest are not files.
    EXPECT_EQ(bt::cleanup_backtrace_files(dir_, 0, 5, nullptr), std::nullopt);
    EXPECT_EQ(names(), (std::vector<std::string>{"a_subdir", "b_link", "f1", "f2", "f3", "f4", "f5"}));
    // A limit of 3 leaves a surplus of 4: a_subdir, b_link, f1 and f2, of which only the two files
    // are removed.
    EXPECT_EQ(bt::cleanup_backtrace_files(dir_, 0, 3, nullptr), std::nullopt);
    EXPECT_EQ(names(), (std::vector<std::string>{"a_subdir", "b_link", "f3", "f4", "f5"}));
}

TEST_F(BacktraceDir, AgeKeepsFilesYoungerThanTheLimit) {
    for (const char* n : {"f1", "f2"}) make_file(n);
    EXPECT_EQ(bt::cleanup_backtrace_files(dir_, 3600, 0, nullptr), std::nullopt);
    EXPECT_EQ(names(), (std::vector<std::string>{"f1", "f2"}));
    // After more than a second, every file is older than a one-second limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(bt::cleanup_backtrace_files(dir_, 1, 0, nullptr), std::nullopt);
    EXPECT_TRUE(names().empty());
}

TEST_F(BacktraceDir, StopCheckEndsTheCleanupEarly) {
    for (const char* n : {"f1", "f2", "f3"}) make_file(n);
    int asked = 0;
    // The listing asks before each of the three entries. The third ask returns true, so the
    // cleanup stops while still listing and nothing is removed.
    EXPECT_EQ(bt::cleanup_backtrace_files(dir_, 0, 1, [&] { return ++asked > 2; }), std::nullopt);
    EXPECT_EQ(names().size(), 3u);
    // With no stop, a limit of 1 removes the two oldest files, f1 and f2.
    EXPECT_EQ(bt::cleanup_backtrace_files(dir_, 0, 1, [] { return false; }), std::nullopt);
    EXPECT_EQ(names(), (std::vector<std::string>{"f3"}));
}

TEST_F(BacktraceDir, MissingDirectoryIsEmptyAndUnlistableIsAnError) {
    // A missing directory is not an error in either pass.
    EXPECT_EQ(bt::cleanup_backtrace_files(dir_ / "absent", 10, 10, nullptr), std::nullopt);
    make_file("plain");
    const std::string not_dir = (dir_ / "plain").string();
    // Each pass that runs lists the directory, and on a plain file it fails with the strerror text
    // for ENOTDIR.
    EXPECT_EQ(bt::cleanup_backtrace_files(not_dir, 0, 10, nullptr),
              "cannot list " + not_dir + ": Not a directory");
    EXPECT_EQ(bt::cleanup_backtrace_files(not_dir, 10, 0, nullptr),
              "cannot list " + not_dir + ": Not a directory");
    // Nothing to do: the directory is not even listed.
    EXPECT_EQ(bt::cleanup_backtrace_files(not_dir, 0, 0, nullptr), std::nullopt);
}

namespace {

// Not inlined, so it has a frame of its own, which the test expects capture_backtrace to report
// first as its caller.
[[gnu::noinline]] bt::ZebBacktrace zeb_capture_marker_function() {
    bt::ZebBacktrace b = bt::capture_backtrace();
    asm volatile("");  // keeps the call from becoming a tail call
    return b;
}

}  // namespace

TEST(BacktraceCapture, ResolvesTheCallerWithItsSourceLine) {
    const bt::ZebBacktrace b = zeb_capture_marker_function();
    ASSERT_FALSE(b.frames.empty());
    const bt::BacktraceFrame& first = b.frames.front();
    ASSERT_TRUE(first.symbols.has_value());
    // In a frame, the owning function is the last symbol, after any inlined ones.
    const bt::BacktraceSymbol& owner = first.symbols->back();
    ASSERT_TRUE(owner.name.has_value());
    EXPECT_NE(owner.name->find("zeb_capture_marker_function"), std::string::npos) << *owner.name;
    ASSERT_TRUE(owner.filename.has_value());
    EXPECT_TRUE(owner.filename->ends_with("backtrace_test.cpp")) << *owner.filename;
    EXPECT_GT(owner.lineno.value_or(0), 0u);
    // The frame's symbol address is the owner's start and lies between the module base and the
    // instruction pointer; a missing base makes the last check fail through UINT64_MAX.
    EXPECT_EQ(first.symbol_address, owner.addr.value_or(0));
    EXPECT_LE(first.symbol_address, first.ip);
    EXPECT_LE(first.module_base_address.value_or(UINT64_MAX), first.symbol_address);
    // The test body is found further out.
    bool body = false;
    // The test body sits in an outer frame, possibly as an inlined symbol, so every symbol of
    // every frame is searched.
    for (const auto& f : b.frames)
        for (const auto& s : f.symbols.value_or(std::vector<bt::BacktraceSymbol>{}))
            body = body || (s.name && s.name->find("ResolvesTheCallerWithItsSourceLine") != std::string::npos);
    EXPECT_TRUE(body);
}
