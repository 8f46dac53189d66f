#include "vombra/vacuum.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>

namespace vombra {
namespace {

Uuid U(const char* s) { return *parse_uuid(s); }

// A scratch directory removed with everything in it.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vombra-vacuum-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void touch(const fs::path& p, const std::string& content = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

TEST(Workers, SplitDbList) {
    const std::map<std::string, std::vector<std::string>> cases{
        {"", {}},
        {"db1", {"db1"}},
        {"db1, db2", {"db1", "", "db2"}},
        {"db1,db2,", {"db1", "db2"}},
        {"db1 db2", {"db1", "db2"}},
        {",", {""}},
        {" a", {"", "a"}},
    };
    for (const auto& [list, want] : cases) EXPECT_EQ(split_db_list(list), want) << '"' << list << '"';
}

TEST(Workers, NameLimits) {
    auto ok = worker_texts("db1");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->name, "vombra vacuum - db1");
    EXPECT_EQ(ok->extra, "db1");
    // "vombra vacuum - " is 16 bytes: 79 more fill the 95 of the name.
    EXPECT_TRUE(worker_texts(std::string(79, 'd')).ok());
    auto too_long = worker_texts(std::string(80, 'd'));
    ASSERT_FALSE(too_long.ok());
    EXPECT_NE(too_long.error().message().find("is longer than 95 bytes"), std::string::npos);
}

TEST_F(Scratch, ControlFileFirstReadCreatesItEmpty) {
    const fs::path f = dir_ / "vombra.control";
    const ControlRead r = read_control_file(f);
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.warning, "vombra vacuum: last scanned transaction cant be read");
    EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(fs::file_size(f), 0u);
}

TEST_F(Scratch, ControlFileContents) {
    const fs::path f = dir_ / "vombra.control";
    struct Case {
        const char* text;
        std::uint64_t start;
        const char* warning;  // null: none
    };
    const Case cases[] = {
        {"750\n", 750, nullptr},
        {"18446744073709551615\n \t", 18446744073709551615ull, nullptr},
        {"", 0, "filesystem_vacuum: last scanned transaction cannot be read, err_code: cannot parse integer from empty string"},
        {"12a\n", 0, "filesystem_vacuum: last scanned transaction cannot be read, err_code: invalid digit found in string"},
        {"18446744073709551616", 0,
         "filesystem_vacuum: last scanned transaction cannot be read, err_code: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        touch(f, c.text);
        const ControlRead r = read_control_file(f);
        EXPECT_EQ(r.start, c.start) << c.text;
        if (c.warning) EXPECT_EQ(r.warning, c.warning) << c.text;
        else EXPECT_FALSE(r.warning) << c.text;
    }
}

TEST_F(Scratch, ControlFileUnusableDirectory) {
    const ControlRead r = read_control_file(dir_ / "missing" / "vombra.control");
    EXPECT_EQ(r.start, 0u);
    ASSERT_TRUE(r.warning);
    EXPECT_EQ(r.warning->rfind("vombra vacuum error create control file, err_code: No such file or directory", 0), 0u);
}

TEST_F(Scratch, SaveReplacesTheControlFileWhole) {
    const fs::path f = dir_ / "vombra.control";
    touch(f, "a much longer old content than the new one\n");
    ASSERT_TRUE(save_next_txmin(f, 42).ok());
    EXPECT_EQ(read(f), "42\n");
    EXPECT_EQ(read_control_file(f).start, 42u);
    // Nothing left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
    // A symbolic link as the temporary name is refused rather than followed.
    const fs::path tmp = fs::path(f.string() + "." + std::to_string(::getpid()) + ".tmp");
    fs::create_symlink(dir_ / "elsewhere", tmp);
    ASSERT_TRUE(save_next_txmin(f, 43).ok());  // the stale name is replaced
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    EXPECT_EQ(read(f), "43\n");
}

TEST(Walk, ValueFileTxid) {
    EXPECT_EQ(value_file_txid("6677.750"), 750u);
    EXPECT_EQ(value_file_txid("6677.0"), 0u);
    EXPECT_FALSE(value_file_txid("vombra.control"));
    EXPECT_FALSE(value_file_txid("6677"));
    EXPECT_FALSE(value_file_txid("6677."));
    EXPECT_FALSE(value_file_txid("6677.-1"));
    EXPECT_FALSE(value_file_txid("6677.18446744073709551616"));
    EXPECT_FALSE(value_file_txid("vombra.control.123.tmp"));
}

TEST(TxidWindow, WrapsAround) {
    EXPECT_FALSE(txid_in_window(9, 10, 20));
    EXPECT_TRUE(txid_in_window(10, 10, 20));
    EXPECT_TRUE(txid_in_window(19, 10, 20));
    EXPECT_FALSE(txid_in_window(20, 10, 20));
    EXPECT_TRUE(txid_in_window(3, 0, 20));
    // The oldest running transaction is from before the wrap; a newer one
    // got a small number: its file is not older than the window's end,
    // even with no window saved.
    const std::uint64_t old_end = 4294967000u;
    EXPECT_FALSE(txid_in_window(100, 0, old_end));
    EXPECT_FALSE(txid_in_window(100, 4294960000u, old_end));
    EXPECT_TRUE(txid_in_window(4294966000u, 0, old_end));
    // A window across the wrap.
    EXPECT_TRUE(txid_in_window(4294967100u, 4294967000u, 50));
    EXPECT_TRUE(txid_in_window(10, 4294967000u, 50));
    EXPECT_FALSE(txid_in_window(50, 4294967000u, 50));
    EXPECT_FALSE(txid_in_window(4294966999u, 4294967000u, 50));
    // A number that is no transaction's.
    EXPECT_FALSE(txid_in_window(5, 99999999999u, 50));
}

TEST_F(Scratch, WalkTakesTheWindowAndSkipsTheTrash) {
    const fs::path db = dir_ / "5";
    const Uuid a = U("01234567-89ab-cdef-0011-223344556677");
    const Uuid b = U("11234567-89ab-cdef-0011-223344556677");
    const Uuid c = U("21234567-89ab-cdef-0011-223344556677");
    touch(build_file_path(build_dir_path(dir_, 5, a), a, 9));     // below the window
    touch(build_file_path(build_dir_path(dir_, 5, b), b, 10));    // first of the window
    touch(build_file_path(build_dir_path(dir_, 5, c), c, 20));    // the end: outside
    touch(build_file_path(build_trash_path(dir_, 5, a), a, 12));  // in the trash
    touch(db / "vombra.control", "10\n");
    touch(db / "stray.15");
    fs::create_directories(db / "TRASHY" / "x");
    touch(db / "TRASHY" / "x" / "y.15");
    std::map<std::string, std::uint64_t> seen;
    int ticks = 0;
    WalkCallbacks cb;
    cb.tick = [&] { ++ticks; };
    cb.file = [&](const fs::path& p, std::uint64_t tx) { seen[p.lexically_relative(db).string()] = tx; };
    ASSERT_TRUE(walk_window(db, 10, 20, cb).ok());
    const std::map<std::string, std::uint64_t> want{{"1123/4567/89ab/cdef/0011/2233/4455/6677.10", 10},
                                                   {"stray.15", 15}};
    EXPECT_EQ(seen, want);
    EXPECT_GT(ticks, 20);
    EXPECT_EQ(back_build_file_path(db, db / "stray.15", {}), Uuid{});

    // A database without a store yet (or whose store went away) has no file.
    seen.clear();
    ASSERT_TRUE(walk_window(dir_ / "none", 0, 1, cb).ok());
    EXPECT_TRUE(seen.empty());
}

// Another process removes directories and files while the walk runs (a
// rollback removing its own files, a pass moving them): what vanished is
// skipped, everything still there is found, at any depth.
TEST_F(Scratch, WalkSkipsWhatVanishesMeanwhile) {
    const fs::path db = dir_ / "5";
    for (const char* d : {"a/b/c", "a/x", "d/e", "f"}) fs::create_directories(db / d);
    touch(db / "a/b/c/one.7");
    touch(db / "a/x/two.7");
    touch(db / "d/e/three.7");
    touch(db / "f/four.7");
    touch(db / "five.7");
    std::vector<std::string> files;
    bool removed = false;
    auto visit = [&](const TreeEntry& e) {
        // At the first entry, every other subtree but one goes, as a
        // rollback would take its directories.
        if (!removed) {
            removed = true;
            for (const char* d : {"a", "d", "f"})
                if (e.path != db / d) fs::remove_all(db / d);
        }
        if (!e.directory) files.push_back(e.path.lexically_relative(db).string());
        return true;
    };
    ASSERT_TRUE(walk_tree(db, {}, visit).ok());
    // The subtree under the first entry (if it was a directory) and
    // five.7 stay; the rest vanished before it was read.
    EXPECT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_TRUE(fs::exists(db / f)) << f;
    EXPECT_NE(std::find(files.begin(), files.end(), "five.7"), files.end());

    // Deep trees, and a symbolic link below the top is not followed.
    fs::path deep = db / "deep";
    for (int i = 0; i < 40; ++i) deep /= "d";
    fs::create_directories(deep);
    touch(deep / "six.7");
    fs::create_directory_symlink(db / "deep", db / "link");
    files.clear();
    ASSERT_TRUE(walk_tree(db, {}, [&](const TreeEntry& e) {
                    if (!e.directory) files.push_back(e.name);
                    return true;
                }).ok());
    EXPECT_EQ(std::count(files.begin(), files.end(), std::string("six.7")), 1);
    EXPECT_NE(std::find(files.begin(), files.end(), "link"), files.end());  // listed, not entered
}

TEST_F(Scratch, TrashMovesAndRemovesEmptiedDirectories) {
    const Uuid a = U("01234567-89ab-cdef-0011-223344556677");
    const Uuid b = U("01234567-89ab-cdef-0011-2233445566ff");  // same value directory
    const fs::path fa = build_file_path(build_dir_path(dir_, 5, a), a, 750);
    const fs::path fb = build_file_path(build_dir_path(dir_, 5, b), b, 751);
    touch(fa, "aaa");
    touch(fb, "bbb");
    std::string line;
    auto r = trash_uuid(dir_, 5, a, [&](const std::string& t) { line = t; });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, 1u);
    const fs::path ta = build_file_path(build_trash_path(dir_, 5, a), a, 750);
    EXPECT_EQ(read(ta), "aaa");
    EXPECT_FALSE(fs::exists(fa));
    EXPECT_EQ(line, "from: \"" + fa.string() + "\"  to: \"" + ta.string() + "\"");
    EXPECT_TRUE(fs::exists(fb.parent_path()));  // still holds b
    ASSERT_TRUE(trash_uuid(dir_, 5, b, {}).ok());
    EXPECT_FALSE(fs::exists(dir_ / "5" / "0123"));  // emptied to the database directory
    EXPECT_TRUE(fs::exists(dir_ / "5"));

    // Back from the trash; a second call finds the file in the store.
    auto back = untrash_file(dir_, 5, a, 750);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back);
    EXPECT_EQ(read(fa), "aaa");
    auto again = untrash_file(dir_, 5, a, 750);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_FALSE(untrash_file(dir_, 5, U("ffffffff-89ab-cdef-0011-223344556677"), 1).ok());
}

// A file gone before the pass reaches it (removed by its rollback, or
// moved by another pass) is no fault; a move cut short between its link and
// its unlink is finished by the next one.
TEST_F(Scratch, TrashFindsFilesGoneOrHalfMoved) {
    const Uuid a = U("01234567-89ab-cdef-0011-223344556677");
    const Uuid b = U("01234567-89ab-cdef-0011-2233445566ff");
    auto gone = trash_uuid(dir_, 5, a, {});
    ASSERT_TRUE(gone.ok()) << gone.error().message();
    EXPECT_EQ(*gone, 0u);
    const fs::path fb = build_file_path(build_dir_path(dir_, 5, b), b, 751);
    touch(fb, "bbb");
    auto other = trash_uuid(dir_, 5, a, {});  // its directory holds another value only
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(*other, 0u);
    EXPECT_EQ(read(fb), "bbb");
    EXPECT_FALSE(fs::exists(build_trash_path(dir_, 5, a)));

    const fs::path tb = build_file_path(build_trash_path(dir_, 5, b), b, 751);
    fs::create_directories(tb.parent_path());
    fs::create_hard_link(fb, tb);  // a crash between the link and the unlink
    auto finished = trash_uuid(dir_, 5, b, {});
    ASSERT_TRUE(finished.ok()) << finished.error().message();
    EXPECT_EQ(*finished, 1u);
    EXPECT_FALSE(fs::exists(fb));
    EXPECT_EQ(read(tb), "bbb");
}

TEST_F(Scratch, TrashFailures) {
    const Uuid a = U("01234567-89ab-cdef-0011-223344556677");
    // No value directory (the nil UUID of a stray file).
    auto none = trash_uuid(dir_, 5, Uuid{}, {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), VombraFilesystemError::Kind::ReadFile);
    // The target exists already: both files stay.
    const fs::path fa = build_file_path(build_dir_path(dir_, 5, a), a, 750);
    const fs::path ta = build_file_path(build_trash_path(dir_, 5, a), a, 750);
    touch(fa, "new");
    touch(ta, "old");
    auto exists = trash_uuid(dir_, 5, a, {});
    ASSERT_FALSE(exists.ok());
    EXPECT_EQ(exists.error().message(), "Module filesystem cannot move file '" + fa.string() + "' to '" +
                                            ta.string() + "': Path \"" + ta.string() + "\" exists");
    EXPECT_EQ(read(fa), "new");
    EXPECT_EQ(read(ta), "old");
    // A directory in the place of the file.
    auto dir_move = move_no_replace(dir_ / "5", dir_ / "6");
    ASSERT_FALSE(dir_move.ok());
    EXPECT_NE(dir_move.error().message().find("is not a file!"), std::string::npos);
    auto missing = move_no_replace(dir_ / "nothing", dir_ / "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("does not exist or you don't have access!"), std::string::npos);
}

TEST_F(Scratch, NumberFilesAndFullPasses) {
    const fs::path f = dir_ / "vombra.fullpass";
    EXPECT_EQ(read_number_file(f), std::nullopt);
    EXPECT_FALSE(fs::exists(f));  // looking creates nothing
    ASSERT_TRUE(save_next_txmin(f, 1700000000).ok());
    EXPECT_EQ(read_number_file(f), std::optional<std::uint64_t>(1700000000));
    touch(f, "12x\n");
    EXPECT_EQ(read_number_file(f), std::nullopt);

    EXPECT_TRUE(full_pass_due(std::nullopt, 1000, 60));       // never yet
    EXPECT_FALSE(full_pass_due(std::nullopt, 1000, 0));       // switched off
    EXPECT_FALSE(full_pass_due(990, 1000, 60));
    EXPECT_TRUE(full_pass_due(940, 1000, 60));
    EXPECT_TRUE(full_pass_due(2000, 1000, 60));               // the clock went back
}

TEST(StoredExpressions, ConstFilter) {
    const std::string tree = "({CONST :consttype 16390 :consttypmod -1 :constcollid 0 :constlen 72 }) ";
    EXPECT_TRUE(node_tree_has_const_of(tree, {16390}));
    EXPECT_TRUE(node_tree_has_const_of(tree, {1, 16390}));
    EXPECT_FALSE(node_tree_has_const_of(tree, {1639}));
    EXPECT_FALSE(node_tree_has_const_of(tree, {}));
    // Every constant of the text is looked at, not only the first; a
    // longer number that starts with a holder's digits is not a holder.
    const std::string two = "({CONST :consttype 23 :constlen 4 } {CONST :consttype 163901 :constlen 72 }"
                            " {CONST :consttype 16390 :constlen 72 }) ";
    EXPECT_TRUE(node_tree_has_const_of(two, {16390}));
    EXPECT_TRUE(node_tree_has_const_of(two, {163901}));
    EXPECT_FALSE(node_tree_has_const_of(two, {1639, 63901}));
    EXPECT_FALSE(node_tree_has_const_of(":consttype 16390", {16390}));  // cut short: no space after
}

// Edges are (child, parent): a domain over its base, an array over its
// element, a row type over a column's type.
TEST(HolderTypes, ReachesEveryLevelOnce) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> edges = {
        {2, 1}, {3, 2}, {4, 3}, {5, 1}, {5, 2}, {9, 8}, {1, 7},
    };
    int ticks = 0;
    auto got = types_holding(1, edges, [&] { ++ticks; });
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(types_holding(8, {}, nullptr), std::vector<std::uint32_t>{8});
    // A chain thousands deep: every level, in one walk over the edges.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chain;
    for (std::uint32_t t = 100; t < 20100; ++t) chain.emplace_back(t + 1, t);
    EXPECT_EQ(types_holding(100, chain, nullptr).size(), 20001u);
}

}  // namespace
}  // namespace vombra

namespace vombra {
namespace {

TEST_F(Scratch, TrashFollowsTheLayoutOfEachValue) {
    // An upgraded store: one value of each layout, each trashed into the
    // trash of its own layout and back.
    ASSERT_TRUE(fs::create_directories(dir_ / "5"));
    const Uuid a = U("01234567-89ab-cdef-0011-223344556677"), b = U("fedcba98-89ab-4def-8011-223344556677");
    const fs::path fa = build_file_path(build_dir_path(dir_, 5, a), a, 750);
    touch(fa, "old");
    ASSERT_TRUE(upgrade_store_layout(dir_, 5).ok());
    const fs::path fb = build_file_path(build_dir_path(dir_, 5, b, Layout::Compact), b, 751, Layout::Compact);
    touch(fb, "new");
    for (const auto& [u, from, to, tx, layout] :
         {std::tuple{a, fa, build_file_path(build_trash_path(dir_, 5, a), a, 750), 750, Layout::Nested},
          std::tuple{b, fb, build_file_path(build_trash_path(dir_, 5, b, Layout::Compact), b, 751, Layout::Compact),
                     751, Layout::Compact}}) {
        auto r = trash_uuid(dir_, 5, u, {});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, 1u);
        EXPECT_FALSE(fs::exists(from));
        EXPECT_TRUE(fs::exists(to)) << to;
        auto back = untrash_file(dir_, 5, u, tx);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(fs::exists(from)) << from;
        (void)layout;
    }
    // The walk passes both, each giving its UUID back.
    std::vector<Uuid> found;
    WalkCallbacks cb;
    cb.file = [&](const fs::path& p, std::uint64_t) { found.push_back(back_build_file_path(dir_ / "5", p, {})); };
    ASSERT_TRUE(walk_window(dir_ / "5", 0, 1000, cb).ok());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<Uuid>{a, b}));
}

}  // namespace
}  // namespace vombra
