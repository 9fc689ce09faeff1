/*
 * Tests of the take library, run against real folders on disk. A global environment points
 * XDG_DATA_HOME into a temporary folder before any test, so every trashed take lands in a Trash
 * the tests own and can inspect. Each test first builds a Library, which sets PELLUMO_LIBRARY to a
 * fresh temporary folder; the library functions are called only after that, and the destructor
 * unsets the variable again. Take folders are made by hand with Library::take, and the results are
 * checked on disk and through the functions' return values.
 */
#include "library/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "testing/scoped.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// The Trash lives in the user's data folder, which the desktop reads once per process: it is
// pointed into a folder of the tests' own before any test runs.
class TrashHome : public ::testing::Environment {
public:
    // Runs once, before the first test; the 1 overwrites any value the user's own session set.
    void SetUp() override { ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1); }
    // Rebuilt from the variable each time, so it names the same Trash that SetUp pointed the
    // process at.
    static fs::path trash() { return fs::path(std::getenv("XDG_DATA_HOME")) / "Trash"; }

private:
    TempDir dir_;
};
// gtest takes ownership of the environment; registering it during static initialisation puts SetUp
// ahead of every test.
const auto* const kTrashHome = ::testing::AddGlobalTestEnvironment(new TrashHome);

// The library for one test, through the environment as a user would set it.
struct Library {
    // Declared before root: members are initialised in order, and root's initialiser reads
    // dir.path().
    TempDir dir;
    fs::path root = dir.path() / "lib";
    // The library folder "lib" is not created here, so a test can see the state before the first
    // take.
    Library() { ::setenv("PELLUMO_LIBRARY", root.c_str(), 1); }
    ~Library() { ::unsetenv("PELLUMO_LIBRARY"); }

    // Writes the given bytes as the recording unless they are empty. The default is 10 bytes,
    // which is why a listed hand-made take reports size 10.
    fs::path take(const std::string& name, const std::string& video = "0123456789") {
        fs::create_directories(root / name);
        if (!video.empty()) std::ofstream(root / name / kScreenFile) << video;
        return root / name;
    }
};

std::vector<std::string> names(const std::vector<Take>& takes) {
    std::vector<std::string> out;
    for (const auto& t : takes) out.push_back(t.name);
    return out;
}

// With no library folder yet, the directory iterator fails and list_takes returns an empty list
// instead of an error.
TEST(Library, UsesPellumoLibraryAsItStands) {
    Library lib;
    EXPECT_EQ(library_folder(), lib.root);
    EXPECT_TRUE(list_takes().empty());  // not there yet
}

TEST(Library, NewTakeFoldersAreNamedByTheTimeAndNeverShared) {
    Library lib;
    const auto before = std::chrono::system_clock::now();
    auto first = new_take_folder();
    auto second = new_take_folder();  // within the same second, as a rule
    auto third = new_take_folder();
    ASSERT_TRUE(first && second && third) << first.error().text();
    EXPECT_EQ(first->parent_path(), lib.root);
    EXPECT_TRUE(fs::is_directory(*first) && fs::is_directory(*second) && fs::is_directory(*third));
    EXPECT_NE(*first, *second);
    EXPECT_NE(*second, *third);
    EXPECT_NE(*first, *third);
    const std::string name = first->filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d)"))) << name;

    // Parses the name back into a time, to show that it is the local time of creation.
    std::tm parsed{};
    ASSERT_TRUE(strptime(name.c_str(), "%Y-%m-%d %H.%M.%S", &parsed));
    // -1 lets mktime decide whether daylight saving applies, as localtime_r did when the name was
    // made.
    parsed.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&parsed));
    EXPECT_LE(at, std::chrono::system_clock::now());
    // The name holds whole seconds only, so the lower bound is the start time truncated to
    // seconds, with one second of slack.
    EXPECT_GE(at, std::chrono::time_point_cast<std::chrono::seconds>(before) - std::chrono::seconds(1));

    // Each becomes a take once it holds a recording; the later ones are listed first.
    for (const auto& f : {*first, *second, *third}) std::ofstream(f / kScreenFile) << "x";
    auto takes = list_takes();
    ASSERT_EQ(takes.size(), 3u);
    // The order is checked only when the second take got a " (2)" suffix in the same second. "X
    // (2)" sorts above its prefix "X", so the descending sort puts the first take last.
    if (second->filename().string().starts_with(name)) {
        EXPECT_EQ(takes.back().path, *first);
    }
}

TEST(Library, ListsFoldersWithAScreenFileNewestFirst) {
    Library lib;
    const fs::path full = lib.take("2025-03-07 14.05.09", std::string(1234, 'v'));
    // Compared as bytes, "9" is above "1", so this take is listed before the 14.05.09 ones even
    // though it is earlier in the day.
    lib.take("2025-03-07 9.00.00");  // made by hand: "9" sorts after "1"
    lib.take("2025-03-07 14.05.09 (2)");
    lib.take("no recording", "");
    lib.take("empty recording", "");
    // Zero bytes: list_takes skips it, like the folder with no recording at all.
    std::ofstream(lib.root / "empty recording" / kScreenFile) << "";  // a start on a full disk
    // A directory named like the recording is not a regular file, so this is not a take.
    fs::create_directories(lib.root / "folder named screen" / kScreenFile);
    std::ofstream(lib.root / "2025-03-07 14.05.09.mp4") << "an export, not a take";
    // The \xff byte is not valid UTF-8. It is listed with the bytes of the replacement character
    // in its place, and since "t" is above "2" it sorts first.
    lib.take("take \xff");

    Project project;
    project.duration = 125.9;
    project.width = 1920;
    project.height = 1080;
    ASSERT_TRUE(project.save(full / kProjectFile));
    // An unparsable project.json leaves project empty, but the take is still listed.
    std::ofstream(lib.root / "2025-03-07 9.00.00" / kProjectFile) << "{broken";

    const auto takes = list_takes();
    EXPECT_EQ(names(takes), (std::vector<std::string>{"take \xef\xbf\xbd", "2025-03-07 9.00.00",
                                                      "2025-03-07 14.05.09 (2)", "2025-03-07 14.05.09"}));
    const Take& last = takes.back();
    EXPECT_EQ(last.path, full);
    EXPECT_EQ(last.size, 1234u);
    EXPECT_EQ(last.project, project);
    EXPECT_FALSE(takes[1].project);  // broken "project.json": listed all the same
    EXPECT_EQ(takes[1].size, 10u);
}

// The cases cover a trailing slash (dropped), the root (no name, so "Pellumo" is used) and a
// trailing "." (resolved through absolute and lexically_normal).
TEST(Library, ExportsGoBesideTheTakeFolder) {
    struct Case {
        fs::path folder, path;
    } cases[] = {
        {"/videos/Pellumo/2025-03-07 14.05.09", "/videos/Pellumo/2025-03-07 14.05.09.mp4"},
        {"/videos/Pellumo/2025-03-07 14.05.09/", "/videos/Pellumo/2025-03-07 14.05.09.mp4"},
        {"take", "take.mp4"},
        {"/", "/Pellumo.mp4"},
        {"/videos/Pellumo/2025-03-07 14.05.09/.", "/videos/Pellumo/2025-03-07 14.05.09.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(exported_video_path(c.folder), c.path) << c.folder;
    EXPECT_EQ(exported_video_path("/videos/Pellumo/2025-03-07 14.05.09/", "gif"),
              "/videos/Pellumo/2025-03-07 14.05.09.gif");
}

// The restore path the Trash keeps: "Path=" and the original path with %XX escapes.
std::string restore_path(const fs::path& info) {
    std::ifstream in(info);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Path=")) {
            std::string path;
            for (std::size_t k = 5; k < line.size(); ++k) {
                // A "%" needs two more characters to be decoded; one too near the end of the line
                // is copied as it stands.
                if (line[k] == '%' && k + 2 < line.size()) {
                    path += char(std::stoi(line.substr(k + 1, 2), nullptr, 16));
                    k += 2;
                } else {
                    path += line[k];
                }
            }
            return path;
        }
    // Empty when the file is missing or holds no Path= line.
    return {};
}

TEST(Library, MovesATakeToTheTrashFromWhereItCanBeRestored) {
    Library lib;
    const fs::path take = lib.take("2025-03-07 14.05.09");
    ASSERT_TRUE(move_to_trash(take));
    EXPECT_FALSE(fs::exists(take));
    EXPECT_TRUE(list_takes().empty());

    const fs::path trashed = TrashHome::trash() / "files" / "2025-03-07 14.05.09";
    EXPECT_TRUE(fs::is_regular_file(trashed / kScreenFile));
    // Compared with the canonical root, because take_entry trashes the library entry as the system
    // resolves it.
    EXPECT_EQ(restore_path(TrashHome::trash() / "info" / "2025-03-07 14.05.09.trashinfo"),
              fs::canonical(lib.root) / "2025-03-07 14.05.09");

    // Trashing the same take again fails with a message, because its entry is gone.
    auto missing = move_to_trash(take);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().text().empty());
}

// Listing the library removes what killed exports of its takes left beside them, once no export
// could still be writing it; nothing of the user's, and nothing beside a folder that is no take.
TEST(Library, ListingRemovesWhatKilledExportsLeft) {
    Library lib;
    lib.take("2025-03-07 14.05.09");
    lib.take("not a take", "");
    // An hour back marks a file as left by a killed export rather than one still being written.
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        std::string name;
        bool old, removed;
    } cases[] = {
        {".2025-03-07 14.05.09.exporting-0a1b2c.mp4", true, true},
        {".2025-03-07 14.05.09.exporting-0a1b2c.gif", true, true},  // every format's
        {".2025-03-07 14.05.09.exporting-0a1b2c.webm", true, true},
        {".2025-03-07 14.05.09.exporting-0a1b2c.mov", true, false},
        {".2025-03-07 14.05.09.exporting-d3e4f5.mp4", false, false},  // could be an export under way
        {".2025-03-07 14.05.09.exporting-plans.mp4", true, false},
        {".not a take.exporting-0a1b2c.mp4", true, false},
        {"2025-03-07 14.05.09.mp4", true, false},
    };
    for (const auto& c : cases) {
        std::ofstream(lib.root / c.name) << "x";
        if (c.old) fs::last_write_time(lib.root / c.name, hour_ago);
    }
    // The listing itself does the removal; only the real take is listed.
    EXPECT_EQ(names(list_takes()), std::vector<std::string>{"2025-03-07 14.05.09"});
    for (const auto& c : cases) EXPECT_EQ(fs::exists(lib.root / c.name), !c.removed) << c.name;
}

// Odd entries a user (or another program) can put in the library. The Trash takes the library's own entry, never
// what it leads to, and nothing outside the library is touched: after each case, what `kept` names is still there.
TEST(Library, TrashesOnlyTheLibrarysOwnEntryOfOddTakes) {
    struct Setup {
        fs::path take;               // what the window asks to trash
        fs::path gone;               // the library's entry that leaves, when one does
        std::vector<fs::path> kept;  // what must stay where it is
    };
    struct Case {
        const char* what;
        std::function<Setup(Library&, const fs::path& elsewhere)> make;
        // Whether move_to_trash should succeed. A refusal must carry the "is not a take of the
        // library" message.
        bool moved;
    } cases[] = {
        {"a link to a folder elsewhere",
         [](Library& lib, const fs::path& elsewhere) {
             std::ofstream(elsewhere / kScreenFile) << "the user's own recording";
             fs::create_directories(lib.root);
             fs::create_directory_symlink(elsewhere, lib.root / "linked");
             return Setup{lib.root / "linked", lib.root / "linked", {elsewhere / kScreenFile}};
         },
         true},
        {"a link to another take",
         [](Library& lib, const fs::path&) {
             const fs::path real = lib.take("2025-03-07 14.05.09");
             fs::create_directory_symlink(real, lib.root / "again");
             return Setup{lib.root / "again", lib.root / "again", {real / kScreenFile}};
         },
         true},
        {"a link whose folder is gone",
         [](Library& lib, const fs::path& elsewhere) {
             fs::create_directories(lib.root);
             fs::create_directory_symlink(elsewhere / "gone", lib.root / "dangling");
             return Setup{lib.root / "dangling", lib.root / "dangling", {}};
         },
         true},
        {"a folder whose recording is a link to a file elsewhere",
         [](Library& lib, const fs::path& elsewhere) {
             std::ofstream(elsewhere / "film.mov") << "the user's own film";
             fs::create_directories(lib.root / "take");
             fs::create_symlink(elsewhere / "film.mov", lib.root / "take" / kScreenFile);
             return Setup{lib.root / "take", lib.root / "take", {elsewhere / "film.mov"}};
         },
         true},
        {"a take named with a slash at the end",
         [](Library& lib, const fs::path&) {
             const fs::path take = lib.take("2025-03-07 14.05.09");
             return Setup{take.string() + "/", take, {}};
         },
         true},
        {"a take reached through a link to the library",
         [](Library& lib, const fs::path& elsewhere) {
             const fs::path take = lib.take("2025-03-07 14.05.09");
             fs::create_directory_symlink(lib.root, elsewhere / "videos");
             // The library is reached through a link from outside. take_entry canonicalises the
             // parent, so the entry is still recognised and the link itself stays.
             return Setup{elsewhere / "videos" / take.filename(), take, {elsewhere / "videos"}};
         },
         true},
        {"a folder outside the library",
         [](Library&, const fs::path& elsewhere) {
             std::ofstream(elsewhere / kScreenFile) << "the user's own recording";
             return Setup{elsewhere, {}, {elsewhere / kScreenFile}};
         },
         false},
        {"the library itself, through a take's \"..\"",
         [](Library& lib, const fs::path&) {
             const fs::path take = lib.take("2025-03-07 14.05.09");
             // lexically_normal turns this into the library folder itself. Its parent is not the
             // library, so it is refused.
             return Setup{take / "..", {}, {take / kScreenFile}};
         },
         false},
    };
    for (const auto& c : cases) {
        Library lib;
        TempDir outside;
        const Setup setup = c.make(lib, outside.path());
        auto moved = move_to_trash(setup.take);
        EXPECT_EQ(bool(moved), c.moved) << c.what << ": " << (moved ? "moved" : moved.error().text());
        if (!moved) {
            EXPECT_NE(moved.error().text().find("is not a take of the library"), std::string::npos) << c.what;
        }
        std::error_code ec;
        if (!setup.gone.empty()) {
            // symlink_status does not follow links, so a leftover link counts as still there even
            // if it dangles.
            EXPECT_FALSE(fs::exists(fs::symlink_status(setup.gone, ec))) << c.what << ": the library's entry left";
        }
        for (const auto& kept : setup.kept) EXPECT_TRUE(fs::exists(kept)) << c.what << ": " << kept << " is untouched";
    }
    // The dialog words a link's deletion as what it is.
    Library lib;
    TempDir outside;
    const Setup linked = cases[0].make(lib, outside.path());
    // For the link to a folder elsewhere, the target comes back as the absolute outside path. A
    // plain take folder has no target.
    EXPECT_EQ(linked_take_target(linked.take), outside.path());
    EXPECT_EQ(linked_take_target(lib.take("2025-03-07 14.05.09")), std::nullopt);
}

}  // namespace
}  // namespace pellumo
