/*
 * Exercises copying a store tree, origin lists, moving a store into the root trash and emptying
 * trash directories, each test working in its own temporary directory. The StoreDir fixture
 * creates that directory in SetUp and removes it in TearDown. Its helpers write and read files and
 * report inode numbers or directory change times. This lets tests tell hard links from byte copies
 * and check age cutoffs by file metadata rather than by content.
 */
#include "vombra/store_copy.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "vombra/trash.hpp"

namespace vombra {
namespace {

class StoreDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/vombra-store-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload makes a failed removal report through ec instead of throwing out
        // of TearDown.
        fs::remove_all(dir_, ec);
    }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static ino_t inode(const fs::path& p) {
        struct stat st;
        // lstat reports a symbolic link's own inode, not its target's; a missing path gives 0, so
        // two missing paths compare equal.
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::time_t dir_ctime(const char* rel) const {
        struct stat st;
        // Only whole seconds of the change time are kept, matching the second-granularity cutoff
        // used in the shared-file test.
        return ::lstat((dir_ / rel).c_str(), &st) == 0 ? st.st_ctim.tv_sec : 0;
    }
    fs::path dir_;
};

TEST(Origin, ParseAndPrint) {
    // Blank lines, text that is no number, zero and a repeated number are all dropped, and order
    // of first appearance is kept: the input yields 5, 16384, 42.
    EXPECT_EQ(parse_origin("5\n16384\n5\n\nx\n0\n42"), (std::vector<std::uint32_t>{5, 16384, 42}));
    EXPECT_EQ(origin_text({7, 8}), "7\n8\n");
    EXPECT_TRUE(parse_origin("").empty());
}

TEST_F(StoreDir, CopyLinksValueFilesAndCopiesTheRest) {
    const fs::path a = dir_ / "1", b = dir_ / "2";
    write(a / "0123/4567/89ab/cdef/0011/2233/4455/6677.750", "value");
    write(a / "TRASH/0123/4567/89ab/cdef/0011/2233/4455/8888.751", "trashed");
    write(a / "deeper/than/the/layout/x/y/z/w/v/u/9999.752", "deep");
    write(a / "vombra.control", "750\n");
    ASSERT_EQ(::symlink("/etc/passwd", (a / "link.1").c_str()), 0);
    auto s = copy_store_tree(a, b, {});
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Three links: the ".NNN" value files, wherever they sit, whether under TRASH or deeper than
    // the usual layout.
    EXPECT_EQ(s->linked, 3u);
    EXPECT_EQ(s->copied, 1u);  // the control file, by its bytes
    EXPECT_EQ(read(b / "0123/4567/89ab/cdef/0011/2233/4455/6677.750"), "value");
    EXPECT_EQ(read(b / "TRASH/0123/4567/89ab/cdef/0011/2233/4455/8888.751"), "trashed");
    EXPECT_EQ(read(b / "deeper/than/the/layout/x/y/z/w/v/u/9999.752"), "deep");
    // Equal inode numbers show the value file was hard-linked rather than copied.
    EXPECT_EQ(inode(a / "0123/4567/89ab/cdef/0011/2233/4455/6677.750"),
              inode(b / "0123/4567/89ab/cdef/0011/2233/4455/6677.750"));
    EXPECT_NE(inode(a / "vombra.control"), inode(b / "vombra.control"));
    // symlink_status checks the link itself, so even a dangling copy of the link would count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(b / "link.1")));
    // The stores share no name: removing one side's leaves the other's.
    fs::remove_all(a / "0123");
    EXPECT_EQ(read(b / "0123/4567/89ab/cdef/0011/2233/4455/6677.750"), "value");
    // Run again: nothing new, what is present stays.
    auto again = copy_store_tree(a, b, {});
    ASSERT_TRUE(again.ok());
    // Existing targets are left as they are and counted neither as linked nor as copied, even
    // after the source's 0123 tree was removed.
    EXPECT_EQ(again->linked + again->copied, 0u);
}

TEST_F(StoreDir, CopyOfAMissingSourceIsEmpty) {
    auto s = copy_store_tree(dir_ / "none", dir_ / "to", {});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->linked + s->copied, 0u);
}

TEST_F(StoreDir, CopyIntoAReadOnlyRootFailsClearly) {
    // Root bypasses permission bits, so the expected EACCES could never occur.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
    write(dir_ / "1/a/b.5", "x");
    fs::create_directories(dir_ / "ro");
    ::chmod((dir_ / "ro").c_str(), 0500);
    auto s = copy_store_tree(dir_ / "1", dir_ / "ro/2", {});
    ::chmod((dir_ / "ro").c_str(), 0700);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().os_error(), EACCES);
}

TEST_F(StoreDir, OriginFileRoundTrip) {
    fs::create_directories(dir_ / "9");
    ASSERT_TRUE(write_origin_file(dir_ / "9", {5, 6}).ok());
    auto r = read_origin_file(dir_ / "9");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<std::uint32_t>{5, 6}));
    // A store with no origin file gives an ok, empty list rather than an error.
    EXPECT_TRUE(read_origin_file(dir_ / "none")->empty());
}

TEST_F(StoreDir, StoreMovesIntoTheRootTrash) {
    write(dir_ / "7/a/b.1", "x");
    auto r = move_store_to_root_trash(dir_, dir_ / "7", root_trash_entry_name(7, 100, 1));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    // The entry name built from 7, 100 and 1 is "7-100-1", and the whole store tree moves beneath
    // it.
    EXPECT_EQ(read(dir_ / "TRASH/7-100-1/a/b.1"), "x");
    EXPECT_FALSE(fs::exists(dir_ / "7"));
    // With the store already gone the call succeeds but returns false, and the entry name is not
    // used.
    auto again = move_store_to_root_trash(dir_, dir_ / "7", "x");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
}

TEST_F(StoreDir, EmptyTrashRemovesOnlyOldFilesUnderTheTrash) {
    write(dir_ / "TRASH/a/b/c.1", "12345");
    write(dir_ / "TRASH/d.2", "1");
    write(dir_ / "outside.3", "keep");
    ASSERT_EQ(::symlink((dir_ / "outside.3").c_str(), (dir_ / "TRASH/link.4").c_str()), 0);
    const std::time_t now = std::time(nullptr);
    // A cutoff an hour back makes every freshly written file too young to remove.
    auto young = empty_trash_dir(dir_ / "TRASH", now - 3600, false, {});
    ASSERT_TRUE(young.ok());
    EXPECT_EQ(young->files, 0u);
    auto all = empty_trash_dir(dir_ / "TRASH", now + 1, false, {});
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->files, 2u);
    // Six bytes: five from c.1 plus one from d.2; the symbolic link is neither counted nor
    // followed to its target.
    EXPECT_EQ(all->bytes, 6u);
    EXPECT_FALSE(fs::exists(dir_ / "TRASH/a"));  // emptied directories go
    EXPECT_TRUE(fs::exists(dir_ / "TRASH"));     // the trash itself stays
    EXPECT_EQ(read(dir_ / "outside.3"), "keep");
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "TRASH/link.4")));
    EXPECT_TRUE(empty_trash_dir(dir_ / "no-trash", now, false, {}).ok());
}

TEST_F(StoreDir, EmptyTrashKeepsAFileBeingRead) {
    write(dir_ / "TRASH/x.1", "abc");
    const int fd = ::open((dir_ / "TRASH/x.1").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A shared flock marks the file as being read; emptying counts it as in_use and keeps it until
    // the descriptor closes.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    auto r = empty_trash_dir(dir_ / "TRASH", std::time(nullptr) + 1, false, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->files, 0u);
    EXPECT_EQ(r->in_use, 1u);
    ::close(fd);
    r = empty_trash_dir(dir_ / "TRASH", std::time(nullptr) + 1, false, {});
    EXPECT_EQ(r->files, 1u);
}

TEST_F(StoreDir, EmptyTrashRemovesEveryNameOfASharedFile) {
    write(dir_ / "TRASH/1-1-1/a.5", "shared");
    fs::create_directories(dir_ / "TRASH/2-1-1");
    ASSERT_EQ(::link((dir_ / "TRASH/1-1-1/a.5").c_str(), (dir_ / "TRASH/2-1-1/a.5").c_str()), 0);
    // Old enough by the time they were linked; removing the first name sets
    // the inode's change time to a later second, past the cutoff.
    struct stat st;
    ASSERT_EQ(::lstat((dir_ / "TRASH/1-1-1/a.5").c_str(), &st), 0);
    // The cutoff is the latest of the file's and both directories' change times, so each name is
    // old enough when the pass starts.
    const std::time_t cutoff = std::max(st.st_ctim.tv_sec, std::max(dir_ctime("TRASH/1-1-1"), dir_ctime("TRASH/2-1-1")));
    ::sleep(1);
    auto r = empty_trash_dir(dir_ / "TRASH", cutoff, true, {});
    ASSERT_TRUE(r.ok());
    // Both names must go, although the second one's change time has moved past the cutoff by the
    // time it is reached.
    EXPECT_EQ(r->files, 2u);
}

}  // namespace
}  // namespace vombra
