/*
 * Tests the vombra file layer that stores values as files named after a UUID and an extension.
 * Path builders and back_build_file_path are checked in both directions for the nested and compact
 * layouts. Error kinds are checked for their message text and SQL state. In fresh temporary
 * directories it writes, reads and measures value files, and checks that symbolic links and
 * overwrites are refused and that chunk hooks can cancel. It also covers storage-root checks,
 * rolling back a transaction's files, flushing through DurabilityTracker, store layout markers and
 * positional reads.
 */
#include "vombra/filesystem.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "zebx/pure/panic.hpp"

namespace vombra {
namespace {

// Parses a UUID literal and unwraps the result; every call passes well-formed text.
Uuid U(const char* s) { return *parse_uuid(s); }

// Nested layout: the 32 hex digits split into eight groups of four. Under root/dbid, the first
// seven groups become directory levels and the last names the file, so
// 01234567-89ab-cdef-0011-223344556677 with extension 750 ends in 4455/6677.750.
TEST(Paths, Layout) {
    const Uuid u = U("01234567-89ab-cdef-0011-223344556677");
    EXPECT_EQ(build_dir_path_dbroot("/srv/vb", 16384), "/srv/vb/16384");
    EXPECT_EQ(build_dir_path("/srv/vb", 16384, u), "/srv/vb/16384/0123/4567/89ab/cdef/0011/2233/4455");
    EXPECT_EQ(build_file_path(build_dir_path("/srv/vb", 16384, u), u, 750),
              "/srv/vb/16384/0123/4567/89ab/cdef/0011/2233/4455/6677.750");
    // The trash path puts a TRASH directory between the database directory and the seven levels,
    // with the same file name below it.
    EXPECT_EQ(build_file_path(build_trash_path("/srv/vb", 16384, u), u, 750),
              "/srv/vb/16384/TRASH/0123/4567/89ab/cdef/0011/2233/4455/6677.750");
    // Roots: trailing separator, relative, empty (the data directory).
    EXPECT_EQ(build_dir_path_dbroot("/srv/vb/", 5), "/srv/vb/5");
    // A relative root stays relative, and an empty root yields a path that starts at the database
    // id with no leading separator.
    EXPECT_EQ(build_dir_path_dbroot("rel/dir", 5), "rel/dir/5");
    EXPECT_EQ(build_dir_path("", 5, u), "5/0123/4567/89ab/cdef/0011/2233/4455");
    // Leading zeros kept; extremes of the extension.
    const Uuid z = U("000a0000-0000-4000-8000-000000000001");
    // The last group of z is 0001: zero-padded to four digits, not printed as 1.
    EXPECT_EQ(build_file_path("d", z, 3), "d/0001.3");
    // The largest 32-bit extension, 4294967295, is written out in full with no truncation.
    EXPECT_EQ(build_file_path("d", z, 4294967295u), "d/0001.4294967295");
    // The first level of z is 000a, again zero-padded, right after the root and database id.
    EXPECT_EQ(build_dir_path("r", 1, z).string().substr(0, 9), "r/1/000a/");
}

// back_build_file_path turns a file path under a root back into its UUID. It returns Uuid{} when
// the rest of the path does not reduce to exactly 32 hex digits: an extra group such as 6677/0000
// does, non-hex text such as zzzz does, and so does a file like vombra.control.
TEST(Paths, BackBuild) {
    const Uuid u = U("01234567-89ab-cdef-0011-223344556677");
    struct Case {
        const char* root;
        const char* file;
        Uuid want;
    } cases[] = {
        {"/srv/vb/16384", "/srv/vb/16384/0123/4567/89ab/cdef/0011/2233/4455/6677.750", u},
        {"/srv/vb/16384", "/srv/vb/16384/0123/4567/89ab/cdef/0011/2233/4455/6677", u},
        {"/srv/vb/16384", "/srv/vb/16384/vombra.control", Uuid{}},
        {"/srv/vb/16384", "/srv/vb/16384/0123/4567/89ab/cdef/0011/2233/4455/66/77.750", u},
        {"/srv/vb/16384", "/srv/vb/16384/0123/4567/89ab/cdef/0011/2233/4455/6677/0000.1", Uuid{}},
        {"/srv/vb/16384", "/srv/vb/16384/zzzz/4567/89ab/cdef/0011/2233/4455/6677.1", Uuid{}},
        // The root text again later in the path: only the part up to it counts.
        {"/a", "/a/0123/4567/89ab/cdef/0011/2233/4455/6677/a/ffff.1", u},
        {"", "/x/0123.1", Uuid{}},
    };
    // An empty callback is passed, so these calls record no trace steps.
    for (const auto& c : cases) EXPECT_EQ(back_build_file_path(c.root, c.file, {}), c.want) << c.file;
    // The callback gets one line per stage: the full path, then the root stripped, then the
    // extension stripped, then the separators removed, leaving the 32 digits that are parsed.
    std::vector<std::string> steps;
    back_build_file_path("/r/5", "/r/5/0123/4567/89ab/cdef/0011/2233/4455/6677.750",
                         [&](const std::string& s) { steps.push_back(s); });
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "back_bld_file_path: pure_file: /r/5/0123/4567/89ab/cdef/0011/2233/4455/6677.750",
                         "back_bld_file_path: pure_file: /0123/4567/89ab/cdef/0011/2233/4455/6677.750",
                         "back_bld_file_path: pure_file: /0123/4567/89ab/cdef/0011/2233/4455/6677",
                         "back_bld_file_path: pure_file: 0123456789abcdef0011223344556677",
                     }));
    // A path outside the root is an internal fault.
    EXPECT_THROW(back_build_file_path("/srv/vb/16384", "/elsewhere/6677.1", {}), zeb::Panic);
}

// Each kind built with an errno gives "Module filesystem cannot <action> '<path>': " plus the
// system error text and "(os error N)".
TEST(Errors, Messages) {
    using K = VombraFilesystemError::Kind;
    // The expected suffix is the system text for ENOENT followed by its number.
    const std::string enoent = "No such file or directory (os error 2)";
    struct Case {
        K kind;
        const char* prefix;
    } cases[] = {
        {K::CreateDir, "Module filesystem cannot create directory '/p': "},
        {K::CreateFile, "Module filesystem cannot create file '/p': "},
        {K::OpenFile, "Module filesystem cannot open file '/p': "},
        {K::ReadFile, "Module filesystem cannot read from file '/p': "},
        {K::WriteFile, "Module filesystem cannot write to file '/p': "},
        {K::ReadMetadata, "Module filesystem cannot read metadata of file '/p': "},
        {K::SyncFile, "Module filesystem cannot sync file '/p': "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VombraFilesystemError::with_os_error(c.kind, "/p", ENOENT).message(), c.prefix + enoent);
    // move_file takes a free-form reason instead of an errno and names both the source and the
    // target.
    EXPECT_EQ(VombraFilesystemError::move_file("/a", "/b", "Path \"/a\" does not exist or you don't have access!")
                  .message(),
              "Module filesystem cannot move file '/a' to '/b': Path \"/a\" does not exist or you don't have access!");
    // walk_entry has no path, only the reason.
    EXPECT_EQ(VombraFilesystemError::walk_entry("boom").message(), "Module filesystem cannot get filesystem entry: boom");
    // incorrect_length reports the expected length before the length actually written: 10, then 4.
    EXPECT_EQ(VombraFilesystemError::incorrect_length("/p", 10, 4).message(),
              "Module filesystem: incorrect len when write to file: '/p'. Expected 10, real wrote 4");
}

// The codes a client sees: the server's own for the same file failures.
TEST(Errors, SqlStates) {
    using K = VombraFilesystemError::Kind;
    namespace S = zeb::sqlstate;
    // Each case pairs a kind and an errno with the SQL state a client should receive.
    struct Case {
        K kind;
        int err;
        int code;
    } cases[] = {
        {K::OpenFile, ENOENT, S::kUndefinedFile},        {K::CreateFile, EEXIST, S::kDuplicateFile},
        {K::CreateDir, EACCES, S::kInsufficientPrivilege}, {K::WriteFile, ENOSPC, S::kDiskFull},
        {K::WriteFile, EDQUOT, S::kDiskFull},             {K::OpenFile, EMFILE, S::kInsufficientResources},
        {K::ReadFile, EIO, S::kIoError},
    };
    // Streaming the kind and errno into the failure message names the case that failed.
    for (const auto& c : cases)
        EXPECT_EQ(VombraFilesystemError::with_os_error(c.kind, "/p", c.err).sqlstate(), c.code)
            << static_cast<int>(c.kind) << " " << c.err;
    // A short write maps to data corruption, not to an I/O error.
    EXPECT_EQ(VombraFilesystemError::incorrect_length("/p", 10, 4).sqlstate(), S::kDataCorrupted);
    // An unsafe root is an object-state problem, and its hint must mention mode 0700.
    EXPECT_EQ(VombraFilesystemError::unsafe_root("/r", "mode").sqlstate(), S::kObjectNotInPrerequisiteState);
    EXPECT_NE(VombraFilesystemError::unsafe_root("/r", "mode").hint().find("0700"), std::string::npos);
}

// Gives each test a fresh directory from mkdtemp and removes the whole tree afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/vombra_fs_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    // remove_all deletes the symbolic links the tests plant without following them.
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

// Creates the directory chain, then round-trips files of several sizes through write, read and
// length.
TEST_F(TempDir, WriteReadLength) {
    const Uuid u = new_uuid_v4();
    const fs::path dir = build_dir_path(root_, 16384, u);
    std::vector<fs::path> created;
    // created lists the directories this call made, ending with dir. The root already exists, so
    // that is the database directory plus seven levels: 8.
    ASSERT_TRUE(create_dir_all(dir, created).ok());
    EXPECT_EQ(created.size(), 8u);  // database directory and seven levels
    EXPECT_EQ(created.back(), dir);
    std::vector<fs::path> again;
    // A second call on an existing chain succeeds and reports nothing made.
    ASSERT_TRUE(create_dir_all(dir, again).ok());
    EXPECT_TRUE(again.empty());

    // Sizes are 0, 1 and 3 MiB (3145728 bytes); using n as the extension gives each size its own
    // file.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3 << 20}}) {
        std::string bytes(n, '\0');
        // i*7 truncated to a byte gives binary content that includes zero bytes, so the round trip
        // must be byte-exact.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7);
        const fs::path file = build_file_path(dir, u, n);
        ASSERT_TRUE(write_value_file(file, bytes).ok());
        auto back = read_value_file(file);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
        EXPECT_EQ(value_file_length(file).value(), n);
    }
    // A value file is written once: an existing file is never overwritten.
    const fs::path file = build_file_path(dir, u, 9);
    // "long content" is 12 bytes. The failed second write of "ab" leaves the length at 12, so the
    // file was neither truncated nor rewritten.
    ASSERT_TRUE(write_value_file(file, "long content").ok());
    auto again_w = write_value_file(file, "ab");
    ASSERT_FALSE(again_w.ok());
    EXPECT_EQ(again_w.error().kind(), VombraFilesystemError::Kind::CreateFile);
    EXPECT_EQ(again_w.error().os_error(), EEXIST);
    EXPECT_EQ(value_file_length(file).value(), 12u);
}

// A symbolic link planted where a value file goes (or stands) is never
// followed: not to write, read or measure the file it points to.
TEST_F(TempDir, SymbolicLinksRefused) {
    using K = VombraFilesystemError::Kind;
    // The target is written through the module itself, so its 13 bytes are known.
    const fs::path target = root_ / "target";
    ASSERT_TRUE(write_value_file(target, "server secret").ok());
    const fs::path link = root_ / "link.7";
    fs::create_symlink(target, link);
    // Creating through a link fails as CreateFile because creation is exclusive.
    auto w = write_value_file(link, "x");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind(), K::CreateFile);
    auto r = read_value_file(link);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::OpenFile);
    // ELOOP is what a no-follow open reports on a final symbolic link, so the read never reaches
    // the target.
    EXPECT_EQ(r.error().os_error(), ELOOP);
    auto l = value_file_length(link);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().kind(), K::ReadMetadata);
    EXPECT_EQ(l.error().os_error(), ELOOP);
    // "server secret" is 13 bytes, so the target is unchanged.
    EXPECT_EQ(read_value_file(target).value().size(), 13u);  // untouched
    // A dangling link: O_EXCL refuses it too, nothing is created at its target.
    const fs::path dangling = root_ / "dangling.1";
    fs::create_symlink(root_ / "created_through_link", dangling);
    EXPECT_FALSE(write_value_file(dangling, "x").ok());
    // The dangling link's target still does not exist, so nothing was created through the link.
    EXPECT_FALSE(fs::exists(root_ / "created_through_link"));
}

// Long reads and writes call the hook between chunks; a hook that throws
// (a cancel) leaves no descriptor open, and the created-callback has
// already seen the file.
TEST_F(TempDir, ChunkHook) {
    // 3*kIoChunk+5 bytes means three full chunks and a 5-byte tail. The hook runs between chunks,
    // so four chunks give 3 calls.
    const std::string big(3 * kIoChunk + 5, 'v');
    int calls = 0;
    bool created = false;
    const fs::path file = root_ / "big.1";
    // The third argument runs once the file has been created, and the fourth is the between-chunk
    // hook.
    ASSERT_TRUE(write_value_file(file, big, [&] { created = true; }, [&] { ++calls; }).ok());
    EXPECT_TRUE(created);
    EXPECT_EQ(calls, 3);
    calls = 0;
    auto back = read_value_file(file, [&] { ++calls; });
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->size(), big.size());
    EXPECT_EQ(calls, 3);

    // Counts the entries of /proc/self/fd. The iterator's own descriptor is counted in both
    // measurements alike.
    auto open_fds = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::size_t before = open_fds();
    struct Cancel {};
    bool seen = false;
    const fs::path cancelled = root_ / "cancelled.1";
    // The hook throws on its first call, after the first chunk is written. So the created callback
    // has already run and the partial file holds exactly kIoChunk bytes.
    EXPECT_THROW(write_value_file(cancelled, big, [&] { seen = true; }, [] { throw Cancel{}; }), Cancel);
    EXPECT_TRUE(seen);
    EXPECT_EQ(value_file_length(cancelled).value(), kIoChunk);
    EXPECT_THROW(read_value_file(file, [] { throw Cancel{}; }), Cancel);
    // An equal count after both throws shows the write and read closed their descriptors during
    // unwinding.
    EXPECT_EQ(open_fds(), before);
}

// Accepts roots with mode 0700, roots with 0750 and a symbolic link to a good root. Then it checks
// the exact reason given for each refusal.
TEST_F(TempDir, StorageRootChecks) {
    const unsigned me = static_cast<unsigned>(::geteuid());
    const std::string setting = "' set in vombra.filesystem_storage_path: ";
    // The permissions are set explicitly so the test does not depend on the mode mkdtemp chose.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_TRUE(check_storage_root(root_, me).ok());
    fs::create_directory(root_ / "group");
    fs::permissions(root_ / "group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    EXPECT_TRUE(check_storage_root(root_ / "group", me).ok());
    fs::create_symlink(root_, root_ / "link");
    // Unlike value files, a root given as a link is followed to the directory it names.
    EXPECT_TRUE(check_storage_root(root_ / "link", me).ok());  // the administrator's link
    ASSERT_TRUE(write_value_file(root_ / "file", "x").ok());
    fs::create_directory(root_ / "open");
    // Mode 0701 gives others only search permission, and that is still refused.
    fs::permissions(root_ / "open", fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);

    struct Case {
        fs::path root;
        unsigned owner;
        std::string reason;
    } cases[] = {
        {"relative/store", me, "it is not an absolute path"},
        {root_ / "none", me, "its metadata cannot be read: No such file or directory (os error 2)"},
        {root_ / "file", me, "it is not a directory"},
        {root_, me + 1, "it is owned by user id " + std::to_string(me) + ", not by the server's user (" +
                            std::to_string(me + 1) + ")"},
        {root_ / "open", me, "others have access to it (mode 0701); allow its owner (and group) only"},
    };
    // Every refusal has kind UnsafeRoot and the message "refuses the storage root '<root>' set in
    // ..." followed by the case's reason.
    for (const auto& c : cases) {
        auto r = check_storage_root(c.root, c.owner);
        ASSERT_FALSE(r.ok()) << c.root;
        EXPECT_EQ(r.error().kind(), VombraFilesystemError::Kind::UnsafeRoot);
        EXPECT_EQ(r.error().message(), "Module filesystem refuses the storage root '" + c.root.string() + setting +
                                           c.reason);
    }
}

// A missing root is made with its parents before the checks; one that
// cannot be made is refused with the reason, not as a root that is missing.
TEST_F(TempDir, StorageRootMadeWhenMissing) {
    const unsigned me = static_cast<unsigned>(::geteuid());
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
    // A 077 umask makes the new directories 0700 so they pass the checks that follow creation; the
    // old mask is restored right after.
    const mode_t old_mask = ::umask(077);
    EXPECT_TRUE(prepare_storage_root(root_ / "a" / "store", me).ok());
    ::umask(old_mask);
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "store"));
    EXPECT_TRUE(prepare_storage_root(root_ / "a" / "store", me).ok());  // already there

    ASSERT_TRUE(write_value_file(root_ / "file", "x").ok());
    // The parent is a plain file, so creation fails with ENOTDIR (20), reported as a root that
    // cannot be made.
    auto r = prepare_storage_root(root_ / "file" / "store", me);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), VombraFilesystemError::Kind::UnsafeRoot);
    EXPECT_EQ(r.error().message(), "Module filesystem refuses the storage root '" + (root_ / "file" / "store").string() +
                                       "' set in vombra.filesystem_storage_path: it does not exist and cannot be "
                                       "made: Not a directory (os error 20)");
    // The path exists but is a file, so creation is skipped and the directory check refuses it.
    auto existing_file = prepare_storage_root(root_ / "file", me);  // there, but no directory
    ASSERT_FALSE(existing_file.ok());
    EXPECT_NE(existing_file.error().message().find("it is not a directory"), std::string::npos);
}

// What a transaction created goes when it aborts: its files, then the
// directories it made, as far as they are empty.
TEST_F(TempDir, CreatedFilesRemoval) {
    // Collects what one transaction made so that remove_all can undo it.
    CreatedFiles c;
    const Uuid a = new_uuid_v4();
    const Uuid b = new_uuid_v4();
    std::vector<fs::path> made_a, made_b;
    ASSERT_TRUE(create_dir_all(build_dir_path(root_, 7, a), made_a).ok());
    ASSERT_TRUE(create_dir_all(build_dir_path(root_, 7, b), made_b).ok());
    // Both values' new directories are registered, including those that will hold the other
    // transaction's file.
    c.directories_created(made_a);
    c.directories_created(made_b);
    const fs::path fa = build_file_path(build_dir_path(root_, 7, a), a, 1);
    // The file is registered from the created callback, so only once it exists.
    ASSERT_TRUE(write_value_file(fa, "a", [&] { c.file_created(fa); }).ok());
    // Another transaction's file in one of the directories: it stays, and so
    // does the directory that holds it.
    const fs::path other = build_file_path(build_dir_path(root_, 7, b), b, 2);
    ASSERT_TRUE(write_value_file(other, "b").ok());
    // remove_all counts only the files it actually removed, so it returns 1: fa, but not this
    // path, which never existed.
    c.file_created(root_ / "never_written.1");  // already gone: not counted
    EXPECT_FALSE(c.empty());
    EXPECT_EQ(c.remove_all(), 1u);
    EXPECT_TRUE(c.empty());
    EXPECT_FALSE(fs::exists(fa));
    EXPECT_FALSE(fs::exists(build_dir_path(root_, 7, a)));
    EXPECT_TRUE(fs::exists(other));
    // Only the directories on the other file's path remain.
    std::size_t dirs = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_)) dirs += e.is_directory() ? 1 : 0;
    // What remains is the database directory plus the seven levels on b's path: 8. Any levels that
    // a's path shares with b's are among them, and the rest of a's were removed as empty.
    EXPECT_EQ(dirs, 8u);
}

TEST_F(TempDir, Failures) {
    using K = VombraFilesystemError::Kind;
    const fs::path missing = root_ / "none" / "x.1";
    auto r = read_value_file(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::OpenFile);
    EXPECT_EQ(r.error().message(),
              "Module filesystem cannot open file '" + missing.string() + "': No such file or directory (os error 2)");
    EXPECT_EQ(value_file_length(missing).error().kind(), K::ReadMetadata);
    EXPECT_EQ(write_value_file(missing, "x").error().kind(), K::CreateFile);
    // A plain file standing where a directory must go.
    ASSERT_TRUE(write_value_file(root_ / "blocker", "x").ok());
    std::vector<fs::path> created;
    auto d = create_dir_all(root_ / "blocker" / "sub", created);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), K::CreateDir);
    EXPECT_EQ(d.error().path(), root_ / "blocker" / "sub");
    auto d2 = create_dir_all(root_ / "blocker", created);
    ASSERT_FALSE(d2.ok());
    EXPECT_EQ(d2.error().os_error(), EEXIST);
}

// Records written files with the directories above them and flushes them all at once, counting
// each distinct path once.
TEST_F(TempDir, DurabilityTrackerBookkeeping) {
    DurabilityTracker t;
    const Uuid a = new_uuid_v4();
    const Uuid b = new_uuid_v4();
    std::vector<fs::path> created_a, created_b;
    // The store directory does not exist yet, so create_dir_all makes it and lists it in
    // created_a.
    const fs::path root = root_ / "store";  // created by the first value
    ASSERT_TRUE(create_dir_all(build_dir_path(root, 7, a), created_a).ok());
    ASSERT_TRUE(create_dir_all(build_dir_path(root, 7, b), created_b).ok());
    const fs::path fa = build_file_path(build_dir_path(root, 7, a), a, 1);
    const fs::path fb = build_file_path(build_dir_path(root, 7, b), b, 1);
    ASSERT_TRUE(write_value_file(fa, "a").ok());
    ASSERT_TRUE(write_value_file(fb, "b").ok());
    // file_written takes the file, its directory chain from the innermost level up to the root,
    // and the directories this write created.
    t.file_written(fa, value_dir_chain(root, 7, a), created_a);
    EXPECT_EQ(t.pending_files(), 1u);
    // Chain: seven levels, database directory, root; and the root's parent,
    // because the root itself was created for this value.
    EXPECT_EQ(t.pending_directories(), 10u);
    t.file_written(fb, value_dir_chain(root, 7, b), created_b);
    EXPECT_EQ(t.pending_files(), 2u);
    const std::size_t shared = (a[0] == b[0] && a[1] == b[1]) ? 1 : 0;
    // b adds its own seven levels, one fewer when its first level matches a's. Bytes 0 and 1 are
    // the four hex digits of that first level.
    EXPECT_EQ(t.pending_directories(), 10u + 7u - shared);
    // 17 - shared directories: the 10 of a's chain plus b's new levels.
    auto s = t.sync_all();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->files, 2u);
    EXPECT_EQ(s->directories, 17u - shared);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.pending_directories(), 0u);

    // A file that vanished before the flush fails it, whether the flushes
    // run on one thread or several; the earliest failure is reported and
    // the tracker is empty afterwards all the same.
    for (unsigned threads : {1u, 4u}) {
        // No created directories are passed here, so the root's parent is not added again.
        t.file_written(fa, value_dir_chain(root, 7, a), {});
        t.file_written(root_ / "gone.1", {root_}, {});
        t.file_written(root_ / "gone.2", {root_}, {});
        // With 4 threads the flushes can run in any order, yet gone.1, the first of the two
        // missing files, is the one reported.
        auto f = t.sync_all(threads);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().kind(), VombraFilesystemError::Kind::OpenFile);
        EXPECT_EQ(f.error().path(), root_ / "gone.1");
        EXPECT_TRUE(t.empty());
    }
}

// Above the threshold of paths the tracker flushes each file system whole
// instead of each path: exactly at it, still one flush per path. Either way
// every file is reported and a file that vanished before the flush fails it
// with an open error naming the file.
TEST_F(TempDir, DurabilityTrackerSyncfsThreshold) {
    // Four files in one directory make five paths to flush.
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(root_ / ("f." + std::to_string(i)));
        ASSERT_TRUE(write_value_file(files.back(), "x").ok());
    }
    struct Case {
        std::size_t syncfs_above;  // 5 paths: four files and their directory
        std::size_t file_systems;
    };
    // Thresholds of 5 and 64 are not below five paths, so each path is flushed (0 file systems).
    // Thresholds of 4 and 0 are exceeded, so the single file system is flushed whole.
    for (const Case& c : {Case{5, 0}, Case{64, 0}, Case{4, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.syncfs_above);
        DurabilityTracker t;
        for (const auto& f : files) t.file_written(f, {root_}, {});
        auto s = t.sync_all(4, c.syncfs_above);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->file_systems, c.file_systems);
        EXPECT_EQ(s->files, 4u);
        // Four files share one directory, which is flushed once.
        EXPECT_EQ(s->directories, 1u);
        EXPECT_TRUE(t.empty());

        t.file_written(files[0], {root_}, {});
        t.file_written(root_ / "gone", {root_}, {});
        // Repeats the case's mode: 64 keeps per-path flushes, 0 forces the whole-file-system
        // flush.
        auto f = t.sync_all(4, c.file_systems == 0 ? 64 : 0);  // the same way
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().kind(), VombraFilesystemError::Kind::OpenFile);
        // Even when the file system is flushed whole, the missing file still fails with OpenFile
        // naming it, so each file is still opened.
        EXPECT_EQ(f.error().path(), root_ / "gone");
        EXPECT_TRUE(t.empty());
    }
}

// For an empty root the chain has nine entries: the innermost level, the six above it, the
// database directory "5", and "." last.
TEST(Paths, ChainOfRelativeRoot) {
    const Uuid u = U("01234567-89ab-cdef-0011-223344556677");
    auto chain = value_dir_chain("", 5, u);
    ASSERT_EQ(chain.size(), 9u);
    EXPECT_EQ(chain.front(), "5/0123/4567/89ab/cdef/0011/2233/4455");
    EXPECT_EQ(chain[7], "5");
    EXPECT_EQ(chain[8], ".");
}

}  // namespace
}  // namespace vombra

namespace vombra {
namespace {

// Compact layout: two levels, the first two hex digits and then the third, and the file is named
// with all 32 digits plus the extension, so 0123... gives 01/2/0123...6677.750.
TEST(CompactPaths, LayoutAndBackBuild) {
    const Uuid u = *parse_uuid("01234567-89ab-cdef-0011-223344556677");
    const auto C = Layout::Compact;
    EXPECT_EQ(build_dir_path("/srv/vb", 16384, u, C), "/srv/vb/16384/01/2");
    EXPECT_EQ(build_file_path(build_dir_path("/srv/vb", 16384, u, C), u, 750, C),
              "/srv/vb/16384/01/2/0123456789abcdef0011223344556677.750");
    EXPECT_EQ(build_trash_path("/srv/vb", 16384, u, C), "/srv/vb/16384/TRASH/01/2");
    // The chain runs innermost first: both levels, the database directory, then the root.
    EXPECT_EQ(value_dir_chain("/srv/vb", 7, u, C),
              (std::vector<fs::path>{"/srv/vb/7/01/2", "/srv/vb/7/01", "/srv/vb/7", "/srv/vb"}));
    struct Case {
        const char* file;
        Uuid want;
    } cases[] = {
        {"/r/5/01/2/0123456789abcdef0011223344556677.750", u},
        // Directories that disagree with the name, a name without a
        // transaction, upper case, one level too many or too few.
        {"/r/5/02/2/0123456789abcdef0011223344556677.750", Uuid{}},
        {"/r/5/01/3/0123456789abcdef0011223344556677.750", Uuid{}},
        {"/r/5/01/2/0123456789abcdef0011223344556677", Uuid{}},
        {"/r/5/01/2/0123456789ABCDEF0011223344556677.1", Uuid{}},
        {"/r/5/x/01/2/0123456789abcdef0011223344556677.1", Uuid{}},
        {"/r/5/01/0123456789abcdef0011223344556677.1", Uuid{}},
        {"/r/5/vombra.layout", Uuid{}},
    };
    // back_build_file_path also checks that the directory levels agree with the file name and
    // requires lower-case hex and exactly two levels.
    for (const auto& c : cases) EXPECT_EQ(back_build_file_path("/r/5", c.file, {}), c.want) << c.file;
}

TEST_F(TempDir, StoreMarker) {
    // A new store is made with its marker; an existing directory without
    // one is the nested layout, and is left so until upgraded.
    auto made = open_store(root_, 5);
    ASSERT_TRUE(made.ok()) << made.error().message();
    // A store made by open_store gets a marker and is compact.
    EXPECT_EQ(made->describe(), "compact");
    EXPECT_EQ(read_store_layout(root_ / "5")->describe(), "compact");
    ASSERT_EQ(::mkdir((root_ / "6").c_str(), 0700), 0);
    // A directory that already exists without a marker opens as nested, and open_store does not
    // write a marker into it.
    EXPECT_EQ(open_store(root_, 6)->describe(), "nested");
    EXPECT_FALSE(fs::exists(root_ / "6" / kLayoutFileName));
    // A database directory that does not exist also reads as nested.
    EXPECT_EQ(read_store_layout(root_ / "7")->describe(), "nested");  // none yet
    // upgrade_store_layout returns true only when it changed the store; calling it again on 6, or
    // on the already compact 5, returns false.
    auto up = upgrade_store_layout(root_, 6);
    ASSERT_TRUE(up.ok()) << up.error().message();
    EXPECT_TRUE(*up);
    EXPECT_FALSE(*upgrade_store_layout(root_, 6));
    EXPECT_FALSE(*upgrade_store_layout(root_, 5));
    EXPECT_EQ(read_store_layout(root_ / "6")->describe(), "compact, upgraded from nested");
    // An upgraded store searches compact first, then nested, so values written before the upgrade
    // are still found.
    EXPECT_EQ(read_store_layout(root_ / "6")->search_order(), (std::vector<Layout>{Layout::Compact, Layout::Nested}));
    // Nothing left beside the stores.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Neither the upgrade nor the reads left temporary files behind or created store 7.
    EXPECT_EQ(names, (std::vector<std::string>{"5", "6"}));
    // An unknown marker is an error, not a guess.
    {
        // Overwrites the marker of store 5 with text that is not a known layout.
        std::FILE* f = std::fopen((root_ / "5" / kLayoutFileName).c_str(), "w");
        std::fputs("flat\n", f);
        std::fclose(f);
    }
    auto bad = open_store(root_, 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Module filesystem cannot use the layout marker '" +
                                         (root_ / "5" / kLayoutFileName).string() +
                                         "': it holds \"flat\", not a layout this version knows");
    // An unknown marker counts as data corruption and carries a hint.
    EXPECT_EQ(bad.error().sqlstate(), zeb::sqlstate::kDataCorrupted);
    EXPECT_FALSE(bad.error().hint().empty());
}

// a is written under the nested layout before the upgrade; b is never written.
TEST_F(TempDir, ValueOfAnUpgradedStore) {
    const Uuid a = new_uuid_v4(), b = new_uuid_v4();
    ASSERT_EQ(::mkdir((root_ / "6").c_str(), 0700), 0);
    std::vector<fs::path> made;
    const fs::path old_dir = build_dir_path(root_, 6, a, Layout::Nested);
    ASSERT_TRUE(create_dir_all(old_dir, made).ok());
    ASSERT_TRUE(write_value_file(build_file_path(old_dir, a, 9, Layout::Nested), "old").ok());
    ASSERT_TRUE(upgrade_store_layout(root_, 6).ok());
    const StoreLayout store = *read_store_layout(root_ / "6");
    // layout_of_value finds a's existing nested file and reports Nested.
    EXPECT_EQ(layout_of_value(root_, 6, store, a, 9), Layout::Nested);
    // For b, which has no file, it reports Compact.
    EXPECT_EQ(layout_of_value(root_, 6, store, b, 9), Layout::Compact);  // not written yet: where new ones go
    // Built directly as compact with false as its second field, the layout reports Compact even
    // for a, whose file is nested.
    EXPECT_EQ(layout_of_value(root_, 6, StoreLayout{Layout::Compact, false}, a, 9), Layout::Compact);
}

// read_at returns the number of bytes it read at an offset.
TEST_F(TempDir, ReadAt) {
    const fs::path f = root_ / "f.1";
    ASSERT_TRUE(write_value_file(f, "0123456789").ok());
    auto r = ValueFileReader::open(f);
    ASSERT_TRUE(r.ok());
    std::uint8_t buf[16];
    EXPECT_EQ(*r->read_at(3, buf, 4), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "3456");
    // From offset 8 only 2 of the 10 bytes remain, so a 16-byte request returns 2.
    EXPECT_EQ(*r->read_at(8, buf, 16), 2u);
    // Reading at the end gives 0, not an error.
    EXPECT_EQ(*r->read_at(10, buf, 16), 0u);
    // An offset of 2^63 still gives 0 rather than an error.
    EXPECT_EQ(*r->read_at(std::uint64_t{1} << 63, buf, 16), 0u);
}

}  // namespace
}  // namespace vombra
