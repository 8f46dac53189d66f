#include "vombra/trash_restore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "vombra/vacuum.hpp"

namespace vombra {
namespace {

Uuid U(const char* s) { return *parse_uuid(s); }

class TrashRestore : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vombra-restore-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    static void touch(const fs::path& p, const std::string& content) {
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

// Each layout: a trashed file goes back to its place in the store, with
// its content; a second restore finds it there; a value found in neither
// place is Nowhere.
TEST_F(TrashRestore, BringsFilesBackInTheirLayout) {
    ASSERT_TRUE(fs::create_directories(dir_ / "5"));
    const Uuid a = U("01234567-89ab-cdef-0011-223344556677"), b = U("fedcba98-89ab-4def-8011-223344556677");
    const fs::path fa = build_file_path(build_dir_path(dir_, 5, a), a, 750);
    touch(fa, "old");
    ASSERT_TRUE(upgrade_store_layout(dir_, 5).ok());
    const fs::path fb = build_file_path(build_dir_path(dir_, 5, b, Layout::Compact), b, 751, Layout::Compact);
    touch(fb, "new");
    struct Case {
        Uuid uuid;
        fs::path file;
        std::uint64_t tx;
        const char* content;
    };
    for (const Case& c : {Case{a, fa, 750, "old"}, Case{b, fb, 751, "new"}}) {
        ASSERT_TRUE(trash_uuid(dir_, 5, c.uuid, {}).ok());
        ASSERT_FALSE(fs::exists(c.file));
        auto r = restore_value_file(dir_, 5, c.uuid, c.tx);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, Restored::InStore);
        EXPECT_EQ(read(c.file), c.content);
        auto again = restore_value_file(dir_, 5, c.uuid, c.tx);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, Restored::InStore);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "5" / kTrashDirName));  // emptied directories removed
    auto none = restore_value_file(dir_, 5, U("ffffffff-89ab-cdef-0011-223344556677"), 1);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, Restored::Nowhere);
}

// A move cut short (both names of one file) is finished: the trash's name
// goes, the store's stays.
TEST_F(TrashRestore, FinishesAMoveCutShort) {
    const Uuid a = U("01234567-89ab-cdef-0011-223344556677");
    const fs::path in_store = build_file_path(build_dir_path(dir_, 5, a), a, 9);
    const fs::path in_trash = build_file_path(build_trash_path(dir_, 5, a), a, 9);
    touch(in_trash, "x");
    fs::create_directories(in_store.parent_path());
    ASSERT_EQ(::link(in_trash.c_str(), in_store.c_str()), 0);
    auto r = restore_value_file(dir_, 5, a, 9);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, Restored::InStore);
    EXPECT_FALSE(fs::exists(in_trash));
    EXPECT_EQ(read(in_store), "x");
}

// The trash's value files entered at or before the cutoff, with their UUID
// and transaction; other files and newer ones are not listed.
TEST_F(TrashRestore, ListsTrashedValuesByTheirTime) {
    const Uuid a = U("01234567-89ab-cdef-0011-223344556677"), b = U("11234567-89ab-cdef-0011-223344556677");
    touch(build_file_path(build_trash_path(dir_, 5, a), a, 750), "a");
    touch(build_file_path(build_trash_path(dir_, 5, b), b, 751), "b");
    touch(dir_ / "5" / kTrashDirName / "stray.txt", "s");
    const fs::path trash = dir_ / "5" / kTrashDirName;
    auto all = trashed_values(trash, std::time(nullptr) + 10, {});
    ASSERT_TRUE(all.ok()) << all.error().message();
    ASSERT_EQ(all->size(), 2u);
    for (const TrashedValue& t : *all) EXPECT_TRUE((t.uuid == a && t.tx_min == 750) || (t.uuid == b && t.tx_min == 751));
    auto none = trashed_values(trash, std::time(nullptr) - 3600, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    auto missing = trashed_values(dir_ / "6" / kTrashDirName, std::time(nullptr), {});
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace vombra
