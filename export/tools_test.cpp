/*
 * Tests for finding ffmpeg, turning its complaints into user text, reading a file's stream listing
 * for sound and colour matrix, and installing ffmpeg from a release feed. The FindFfmpeg tests
 * arrange files in the data home and in a PATH set for the test, then check which candidate
 * find_ffmpeg picks. The listing tests make small recordings with the system's ffmpeg. The Install
 * fixture starts an HTTPS server on the loopback interface and points the installer at it through
 * two environment variables. Each Install test publishes a checksum list and an archive, calls
 * install_ffmpeg or ensure_ffmpeg, and checks the result, the progress reports, the requests the
 * server saw and what stays in the tools folder.
 */
#include "export/tools.h"

#include <sys/stat.h>
#include <zip.h>

#include <archive.h>
#include <archive_entry.h>

#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "export/https.h"
#include "testing/https_server.h"
#include "testing/media.h"

namespace fs = std::filesystem;

namespace pellumo {
namespace {

// The names the installer asks the feed for; a checksum line must carry one of them exactly.
const std::string kArchive = "ffmpeg-master-latest-linux64-gpl.zip";
const std::string kTarXz = "ffmpeg-master-latest-linux64-gpl.tar.xz";

// Hashes `data` into `md`, which EVP_Digest fills with n bytes, 32 for SHA-256, and writes each
// byte as two hex digits, so 0xAB becomes "ab", or "AB" with `upper`, for 64 characters in all.
// publish_good uses the upper form, so the installer is shown to take either case.
std::string sha256_hex(std::string_view data, bool upper = false) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", md[i]);
        out += two;
    }
    return out;
}

// A zip archive with the given entries, in this order; `store` keeps the bytes uncompressed.
std::string make_zip(const fs::path& where, std::vector<std::pair<std::string, std::string>> entries,
                     bool store = false) {
    int err = 0;
    // ZIP_TRUNCATE replaces any archive already at `where`, so the result holds just the given
    // entries.
    zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (auto& [name, data] : entries) {
        // The source borrows the bytes without copying them, and libzip reads them only at
        // zip_close; `entries` is held by value for the whole call, so the data is still there
        // then.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
        zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
        // Stored entries keep their bytes as given, so the CRC test can find and change them in
        // the archive, and the large test file stays large.
        if (store) zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0);
    }
    zip_close(z);
    // The archive's bytes, which the tests both serve and hash.
    return testing::read_file(where);
}

// A .tar.xz archive with the given regular files, in this order.
std::string make_tar_xz(const fs::path& where, std::vector<std::pair<std::string, std::string>> entries) {
    // The xz filter over a pax tar; each entry's size is set before its header is written, because
    // the tar header records the size ahead of the data.
    archive* a = archive_write_new();
    archive_write_add_filter_xz(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, where.c_str());
    for (auto& [name, data] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, la_int64_t(data.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return testing::read_file(where);
}

// An executable file, or with `executable` false one we may only read.
void touch(const fs::path& p, std::string_view text = "x", bool executable = true) {
    // With `executable` the owner gets read, write and execute; without it only read and write,
    // which find_ffmpeg must pass over.
    fs::create_directories(p.parent_path());
    testing::write_file(p, text);
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Clears the data home before and after each test, since our and the sibling's tools folders sit
// under it and find_ffmpeg looks there first and last.
class FindFfmpeg : public ::testing::Test {
protected:
    void SetUp() override { testing::clear_data_home(); }
    void TearDown() override { testing::clear_data_home(); }
    testing::TempDir dir;
};

// First only PATH holds an ffmpeg and it is found; then one appears in our tools folder and is
// preferred, though PATH still has its own.
TEST_F(FindFfmpeg, OurToolsFolderComesBeforePath) {
    EXPECT_EQ(tools_folder(), testing::data_home() / "Pellumo" / "tools");
    EXPECT_EQ(sibling_tools_folder(), testing::data_home() / "Sundrel" / "tools");
    touch(dir.path() / "bin" / "ffmpeg");
    testing::ScopedEnv path("PATH", (dir.path() / "bin").string());
    EXPECT_EQ(find_ffmpeg(), dir.path() / "bin" / "ffmpeg");
    touch(tools_folder() / "ffmpeg");
    EXPECT_EQ(find_ffmpeg(), tools_folder() / "ffmpeg");
}

// PATH lists a, b, c, d in that order: a holds a folder named ffmpeg and b a dangling link, both
// skipped. c links to an executable file and wins, returned as the link's own path, so d is never
// reached.
TEST_F(FindFfmpeg, SkipsFoldersAndBrokenLinksAndFollowsGoodLinks) {
    fs::create_directories(dir.path() / "a" / "ffmpeg");  // a folder of that name
    fs::create_directories(dir.path() / "b");
    fs::create_symlink(dir.path() / "missing", dir.path() / "b" / "ffmpeg");  // a dangling link
    touch(dir.path() / "real");
    fs::create_directories(dir.path() / "c");
    fs::create_symlink(dir.path() / "real", dir.path() / "c" / "ffmpeg");  // a link to a file
    touch(dir.path() / "d" / "ffmpeg");
    const std::string d = dir.path().string();
    testing::ScopedEnv path("PATH", d + "/a:" + d + "/b:" + d + "/c:" + d + "/d");
    EXPECT_EQ(find_ffmpeg(), dir.path() / "c" / "ffmpeg");
}

// Neither non-executable copy is taken: the one in the tools folder, which is looked at first, nor
// the one in a; b's executable copy is.
TEST_F(FindFfmpeg, SkipsWhatCannotBeExecuted) {
    touch(tools_folder() / "ffmpeg", "x", false);    // a copy that lost its mode
    touch(dir.path() / "a" / "ffmpeg", "x", false);  // a stray download
    touch(dir.path() / "b" / "ffmpeg");
    const std::string d = dir.path().string();
    testing::ScopedEnv path("PATH", d + "/a:" + d + "/b");
    EXPECT_EQ(find_ffmpeg(), dir.path() / "b" / "ffmpeg");
}

// /opt/homebrew/bin and /usr/local/bin come before the sibling's folder, so a real ffmpeg in
// either would be found first; the test is skipped then.
TEST_F(FindFfmpeg, TheSiblingsFolderIsTheLastResort) {
    testing::ScopedEnv path("PATH", dir.path().string());  // nothing there
    if (fs::exists("/opt/homebrew/bin/ffmpeg") || fs::exists("/usr/local/bin/ffmpeg")) GTEST_SKIP();
    EXPECT_EQ(find_ffmpeg(), std::nullopt);
    touch(sibling_tools_folder() / "ffmpeg");
    EXPECT_EQ(find_ffmpeg(), sibling_tools_folder() / "ffmpeg");
}

// One file gets red picture plus a sine tone, -shortest ending it with the shorter input; the
// other gets picture only.
TEST(HasAudioStream, ReadsFfmpegsListing) {
    testing::TempDir dir;
    auto with = dir.path() / "with.mov", without = dir.path() / "without.mov";
    ASSERT_TRUE(testing::run(testing::system_ffmpeg(), {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x36:d=0.2",
                                                        "-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", "-c:v",
                                                        "libx264", "-c:a", "aac", "-shortest", with.string()}));
    ASSERT_TRUE(testing::run(testing::system_ffmpeg(), {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x36:d=0.2",
                                                        "-c:v", "libx264", without.string()}));
    EXPECT_EQ(has_audio_stream(testing::system_ffmpeg(), with), true);
    EXPECT_EQ(has_audio_stream(testing::system_ffmpeg(), without), false);

    // ffmpeg could not read the file, or could not run at all: its own words, with the file's name.
    const fs::path missing = dir.path() / "missing.mov", fake = dir.path() / "ffmpeg";
    // A fake ffmpeg: a shell script that prints a loader-like complaint and exits 1, so the error
    // reads as "can't run". The third case names an ffmpeg that does not exist; ffmpeg never
    // starts, and the text is the system's message alone, without the prefix.
    touch(fake, "#!/bin/sh\necho 'ffmpeg: symbol lookup error' >&2\nexit 1\n");
    struct Case {
        fs::path ffmpeg, video;
        std::string text;
    } cases[] = {
        {testing::system_ffmpeg(), missing,
         "Reading the recording failed: " + missing.string() + " is missing: No such file or directory"},
        {fake, with,
         "Reading the recording failed: ffmpeg can't run: a library it needs is missing or does not fit: ffmpeg: "
         "symbol "
         "lookup error"},
        {dir.path() / "no-ffmpeg", with, "No such file or directory"},
    };
    // ASSERT_FALSE stops the loop at a case that unexpectedly succeeds, before error() is read.
    for (auto& c : cases) {
        auto r = has_audio_stream(c.ffmpeg, c.video);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// ffmpeg's complaints reach the user in plain words naming the file, its own text last on one line,
// without the log prefixes that name its inner workings.
TEST(FfmpegError, KnownTroublesInPlainWordsAndFfmpegsTextLast) {
    testing::TempDir dir;
    // screen.mov and empty.mov are written for real, one with some bytes and one with none; the
    // same moov complaint reads "is not a whole video file" for the first and "is empty" for the
    // second.
    const fs::path screen = dir.path() / "screen.mov", empty = dir.path() / "empty.mov", out = dir.path() / "take.mp4";
    testing::write_file(screen, "some bytes");
    testing::write_file(empty, "");
    const std::string s = screen.string();
    // The last case has six lines: the repeated "error while decoding" line is kept once, four
    // distinct lines are shown, joined by "; ", and "…" marks the one left out.
    struct Case {
        fs::path file;
        std::string text;
        bool writing;
        std::string shown;
    } cases[] = {
        {screen,
         "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5617d4113880] moov atom not found\n" + s +
             ": Invalid data found when processing input\n",
         false,
         s + " is not a whole video file: its index is missing: moov atom not found; Invalid data found when "
             "processing input"},
        {screen,
         "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55e6] Format mov,mp4,m4a,3gp,3g2,mj2 detected only with low score of 1, "
         "misdetection possible!\n[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55e6] moov atom not found\n",
         false,
         s + " is not a video file: Format mov,mp4,m4a,3gp,3g2,mj2 detected only with low score of 1, misdetection "
             "possible!; moov atom not found"},
        {empty, "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55e6] moov atom not found\n", false,
         empty.string() + " is empty: moov atom not found"},
        {screen, "Stream map '0:v:0' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n", false,
         s + " holds no picture: Stream map '0:v:0' matches no streams."},
        {screen, s + ": No such file or directory", false, s + " is missing: No such file or directory"},
        {screen, s + ": Permission denied", false, s + " can't be read: Permission denied"},
        {out,
         "[mp4 @ 0x5588] Error writing trailer of " + out.string() + ": No space left on device\nConversion failed!\n",
         true,
         "The disk is full: " + out.string() + " can't be written: Error writing trailer of " + out.string() +
             ": No space left on device"},
        {out, "ffmpeg: error while loading shared libraries: libx264.so.164: cannot open shared object file", true,
         "ffmpeg can't run: a library it needs is missing or does not fit: ffmpeg: error while loading shared "
         "libraries: libx264.so.164: cannot open shared object file"},
        // Unknown: the file's name, then ffmpeg's text.
        {screen, "\n  something new  \n", false, s + ": something new"},
        {screen, "", false, s},
        // A damaged file's many lines: each once, at most four, on one line.
        {screen,
         "[h264 @ 0x1] error while decoding MB 1 9\n[h264 @ 0x1] error while decoding MB 1 9\n"
         "[h264 @ 0x2] Invalid NAL unit size (0 > 273).\n[aac @ 0x3] channel element 0.0 is not allocated\n"
         "[h264 @ 0x2] Error splitting the input into NAL units.\n[h264 @ 0x2] missing picture\n",
         false,
         s + ": error while decoding MB 1 9; Invalid NAL unit size (0 > 273).; channel element 0.0 is not allocated; "
             "Error splitting the input into NAL units.; …"},
    };
    // Beyond the expected text, every result must be one line with no "[name @ 0x...]" prefix left
    // in it.
    for (const auto& c : cases) {
        const Error e = ffmpeg_error(c.file, c.text, c.writing);
        EXPECT_EQ(e.text(), c.shown) << c.text;
        EXPECT_EQ(e.text().find('\n'), std::string::npos);
        EXPECT_EQ(e.text().find(" @ 0x"), std::string::npos);
    }
}

TEST(ColorMatrix, TheTagElseThePreviewsRuleBySize) {
    // Builds text in the shape `ffmpeg -i` writes: a video stream line with the given pixel format
    // and size, then an audio line.
    auto listing = [](std::string format, std::string size) {
        return "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mov':\n"
               "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), " +
               format + ", " + size +
               " [SAR 1:1 DAR 16:9], 2114 kb/s, 30 fps, 30 tbr, 15360 tbn (default)\n"
               "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, mono, fltp, 69 kb/s\n";
    };
    // A matrix tag in the format's parentheses decides: bt709, bt601 for smpte170m and bt470bg,
    // bt2020 for bt2020nc. Otherwise the height does: "unknown/bt709/bt709" has no matrix, so 360
    // lines, not above 576, gives bt601; 578 lines gives bt709, 576 gives bt601.
    struct Case {
        const char* format;
        const char* size;
        const char* matrix;
    } cases[] = {
        {"yuv420p(tv, bt709, progressive)", "640x360", "bt709"},
        {"yuv420p(tv, smpte170m, progressive)", "1920x1080", "bt601"},
        {"yuvj420p(pc, bt470bg/unknown/unknown, progressive)", "1920x1080", "bt601"},
        {"yuv420p(tv, bt2020nc/bt2020/smpte2084, progressive)", "3840x2160", "bt2020"},
        {"yuv420p(tv, unknown/bt709/bt709, progressive)", "640x360", "bt601"},  // no matrix: the size decides
        {"yuv420p(progressive)", "1920x1080", "bt709"},
        {"yuv420p(progressive)", "1280x578", "bt709"},
        {"yuv420p(progressive)", "1024x576", "bt601"},
        {"yuv420p", "720x480", "bt601"},
    };
    for (auto [format, size, matrix] : cases)
        EXPECT_EQ(color_matrix_of_listing(listing(format, size)), matrix) << format << " " << size;
    // With no video stream line there is no height to judge, and the answer is bt709.
    EXPECT_EQ(color_matrix_of_listing("no streams at all"), "bt709");
}

// The tagged file is 64x36 and tagged smpte170m, giving bt601; the untagged one is 1280x720, and
// 720 lines is above 576, giving bt709. An ffmpeg that is not there is an error.
TEST(ColorMatrix, ReadsTheRecordingsOwnTag) {
    testing::TempDir dir;
    auto tagged = dir.path() / "tagged.mov", untagged = dir.path() / "untagged.mov";
    ASSERT_TRUE(
        testing::run(testing::system_ffmpeg(), {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x36:d=0.2", "-c:v",
                                                "libx264", "-colorspace", "smpte170m", tagged.string()}));
    ASSERT_TRUE(testing::run(
        testing::system_ffmpeg(),
        {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=1280x720:d=0.2", "-c:v", "libx264", untagged.string()}));
    EXPECT_EQ(recording_color_matrix(testing::system_ffmpeg(), tagged), "bt601");
    EXPECT_EQ(recording_color_matrix(testing::system_ffmpeg(), untagged), "bt709");
    EXPECT_FALSE(recording_color_matrix(dir.path() / "no-ffmpeg", tagged));
}

// A file copied under the names "pipe:0" and "-i" in the working folder and passed by those bare
// names must still be read as that file, since ffmpeg_file_argument makes each name absolute
// before ffmpeg sees it.
TEST(HasAudioStream, NamesThatLookLikeOptionsOrProtocolsAreFiles) {
    testing::TempDir dir;
    const fs::path made = dir.path() / "made.mov";
    ASSERT_TRUE(testing::run(testing::system_ffmpeg(),
                             {"-v", "error", "-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", made.string()}));
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    for (const char* name : {"pipe:0", "-i"}) {
        fs::copy_file(made, name);
        EXPECT_EQ(has_audio_stream(testing::system_ffmpeg(), name), true) << name;
    }
    // The working folder is shared by the whole process, so it is put back for the tests that
    // follow.
    fs::current_path(here);
}

// Only decimal digits with at most one leading "+" are taken; empty text, a sign of "-", any other
// character, and a value past 18446744073709551615, the largest 64-bit unsigned number, all give
// 0.
TEST(ParseContentLength, TakesPlainDecimalsOnly) {
    struct Case {
        std::string_view text;
        std::uint64_t value;
    } cases[] = {
        {"1234", 1234},
        {"+42", 42},
        {"0", 0},
        {"", 0},
        {"-5", 0},
        {"12a", 0},
        {"1 2", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0},
        {"++1", 0},
    };
    for (auto [text, value] : cases) EXPECT_EQ(parse_content_length(text), value) << text;
}

// The installer against a feed of our own on the loopback interface.
class Install : public ::testing::Test {
protected:
    // The feed's address and the CA file for the server's own certificate go into the environment,
    // where the installer reads them. The archive holds decoys around the real executable: a
    // README, "xffmpeg" (a name that only ends in ffmpeg) and a later "other/bin/ffmpeg". The
    // tests expect kProgram, the first entry named exactly ffmpeg.
    void SetUp() override {
        ::setenv("PELLUMO_FFMPEG_FEED", server.base_url().c_str(), 1);
        ::setenv("PELLUMO_FFMPEG_FEED_CA", server.ca_file().c_str(), 1);
        archive =
            make_zip(dir.path() / "made.zip", {{"README.txt", "hello"},
                                               {"ffmpeg-master-latest-linux64-gpl/bin/xffmpeg", "wrong one"},
                                               {"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", std::string(kProgram)},
                                               {"other/bin/ffmpeg", "later one"}});
    }
    // Unsetting the variables leaves later tests on the built-in feed and the system's trust
    // anchors.
    void TearDown() override {
        testing::clear_data_home();
        ::unsetenv("PELLUMO_FFMPEG_FEED");
        ::unsetenv("PELLUMO_FFMPEG_FEED_CA");
    }

    using Response = testing::Response;
    // Serves the checksum list and the .zip under the names the installer asks for.
    void publish(const std::string& digest_line, Response archive_response) {
        server.route("/checksums.sha256", testing::Response{.body = digest_line});
        server.route("/" + kArchive, std::move(archive_response));
    }
    void publish_good() {
        // The list uses CRLF line ends, an uppercase digest, and a first line for another file, so
        // the installer must choose the line by its name.
        publish("0000  something-else.zip\r\n" + sha256_hex(archive, true) + "  " + kArchive + "\r\n",
                testing::Response{.body = archive});
    }
    // By default nothing cancels; every progress fraction is kept in `progress` for the test to
    // check.
    Result<fs::path> install(std::function<bool()> cancel = [] { return false; }) {
        return install_ffmpeg(
            folder(), [this](float f) { progress.push_back(f); }, cancel);
    }
    fs::path folder() const { return dir.path() / "data" / "Pellumo" / "tools"; }
    // Nothing but the lock file (and, after a failed unpack, the half-written copy) may stay behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        if (fs::exists(folder()))
            for (auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string archive_url() const { return server.base_url() + "/" + kArchive; }

    // A shell script, so the installed file can be run and its output checked.
    static constexpr std::string_view kProgram = "#!/bin/sh\necho pretend ffmpeg\n";
    testing::TempDir dir;
    // `dir` is declared before `server`, so it is built first and its path is ready when the
    // server is made.
    testing::HttpsServer server{dir.path()};
    std::string archive;
    std::vector<float> progress;
};

// 300000 stored bytes of changing values plus the program, served in 16384-byte pieces: more than
// 18 pieces, so progress is reported several times. It must never fall and must end at exactly
// 1.0. The checksum line ends in trailing blanks, and the archive's address answers with a 302.
TEST_F(Install, DownloadsChecksAndUnpacksTheExecutable) {
    // A large archive arrives in several pieces, so progress rises step by step.
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7919 % 251);
    archive =
        make_zip(dir.path() / "big.zip",
                 {{"noise.bin", big}, {"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", std::string(kProgram)}}, true);
    // The archive's address redirects to where the file really is.
    publish(sha256_hex(archive, true) + "  " + kArchive + "  \n",
            Response{.status = 302, .headers = {{"Location", "/files/real.zip"}}});
    server.route("/files/real.zip", Response{.body = archive, .piece = 16384});

    auto exe = install();
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_EQ(*exe, folder() / "ffmpeg");
    EXPECT_EQ(testing::read_file(*exe), kProgram);
    EXPECT_NE(fs::status(*exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(testing::run(*exe, {}).value(), "pretend ffmpeg\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>({"ffmpeg", "install.lock"}));
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0f);

    // Installed once, found thereafter without asking the feed.
    EXPECT_EQ(install().value(), folder() / "ffmpeg");
    EXPECT_EQ(server.requests("/checksums.sha256"), 1);
}

// The feed's checksum list names the form it publishes: a .tar.xz, a .zip, or both (the .tar.xz is
// taken). Each is checked against its own digest and unpacked by what it holds.
TEST_F(Install, TakesTheArchiveTheChecksumListNames) {
    const std::string tar_xz =
        make_tar_xz(dir.path() / "made.tar.xz", {{"ffmpeg-master-latest-linux64-gpl/README.txt", "hello"},
                                                 {"ffmpeg-master-latest-linux64-gpl/bin/xffmpeg", "wrong one"},
                                                 {"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", std::string(kProgram)},
                                                 {"other/bin/ffmpeg", "later one"}});
    // Flips bits in the middle of the .tar.xz; the published digest is of the damaged bytes, so it
    // passes the checksum check and fails only when unpacked.
    std::string broken_xz = tar_xz;
    broken_xz[broken_xz.size() / 2] ^= 0x55;
    // "tar.xz of another digest" lists the zip's digest under the .tar.xz name, so the check fails
    // on the form that was chosen. `tar_body`, when not empty, replaces what the .tar.xz address
    // serves.
    struct Case {
        std::string name, list, fetched, error;
        std::string tar_body = "";
    } cases[] = {
        {"tar.xz only", sha256_hex(tar_xz) + "  " + kTarXz + "\n", kTarXz, ""},
        {"zip only", sha256_hex(archive) + "  " + kArchive + "\n", kArchive, ""},
        {"both", sha256_hex(archive) + "  " + kArchive + "\n" + sha256_hex(tar_xz) + "  " + kTarXz + "\n", kTarXz, ""},
        {"tar.xz of another digest", sha256_hex(archive) + "  " + kTarXz + "\n", kTarXz,
         kTarXz + " didn't match its published checksum; try again"},
        {"damaged tar.xz", sha256_hex(broken_xz) + "  " + kTarXz + "\n", kTarXz,
         "Could not unpack " + (folder() / (kTarXz + ".part")).string() + ": ", broken_xz},
    };
    for (auto& c : cases) {
        // Each case starts from an empty folder; an ffmpeg left by the case before would be
        // returned without asking the feed.
        testing::clear_data_home();
        fs::remove_all(folder());
        server.route("/checksums.sha256", Response{.body = c.list});
        server.route("/" + kTarXz, Response{.body = c.tar_body.empty() ? tar_xz : c.tar_body});
        server.route("/" + kArchive, Response{.body = archive});
        // The server's counts add up over the whole test, so each case compares the counts before
        // and after its install.
        const int tar_before = server.requests("/" + kTarXz), zip_before = server.requests("/" + kArchive);
        auto exe = install();
        EXPECT_EQ(server.requests("/" + kTarXz) - tar_before, c.fetched == kTarXz ? 1 : 0) << c.name;
        EXPECT_EQ(server.requests("/" + kArchive) - zip_before, c.fetched == kArchive ? 1 : 0) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(exe) << c.name << ": " << exe.error().text();
            EXPECT_EQ(testing::read_file(*exe), kProgram) << c.name;
            EXPECT_EQ(testing::run(*exe, {}).value(), "pretend ffmpeg\n") << c.name;
            EXPECT_EQ(leftovers(), std::vector<std::string>({"ffmpeg", "install.lock"})) << c.name;
        } else {
            ASSERT_FALSE(exe) << c.name;
            EXPECT_TRUE(exe.error().text().starts_with(c.error)) << c.name << ": " << exe.error().text();
            EXPECT_FALSE(fs::exists(folder() / "ffmpeg")) << c.name;
            EXPECT_FALSE(fs::exists(folder() / (kTarXz + ".part"))) << c.name;
        }
    }
}

// Without a Content-Length there is no size to divide by, so no fraction is ever reported, yet the
// install succeeds. The checksum line also has no line end.
TEST_F(Install, WithoutContentLengthWorksWithoutProgress) {
    publish(sha256_hex(archive) + "  " + kArchive, Response{.body = archive, .content_length = false});
    auto exe = install();
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_EQ(testing::read_file(*exe), kProgram);
    EXPECT_TRUE(progress.empty());
}

TEST_F(Install, FailuresLeaveNoDownloadBehind) {
    // Holds "bin/xffmpeg" and "ffmpeg.exe" but no entry named exactly ffmpeg.
    std::string other = make_zip(dir.path() / "other.zip", {{"bin/xffmpeg", "no"}, {"ffmpeg.exe", "no"}});
    // An archive whose stored bytes were changed after it was made: its CRC-32 no longer matches.
    std::string corrupt = make_zip(dir.path() / "corrupt.zip", {{"ffmpeg", "original bytes"}}, true);
    // Changes one stored byte after the archive is made; the digest below is taken of the changed
    // bytes, so the download passes and the zip's CRC check fails.
    corrupt[corrupt.find("original")] = 'O';
    // The download is written next to its final place as the archive's name plus ".part".
    const std::string part = (folder() / (kArchive + ".part")).string();

    struct Case {
        std::string name, list;
        Response response;
        std::string text;
    } cases[] = {
        {"single blank and star", "abc " + kArchive + "\n" + sha256_hex(archive) + " *" + kArchive + "\n",
         Response{.body = archive}, "No checksum published for " + kTarXz + " or " + kArchive},
        {"mismatch", sha256_hex("something else") + "  " + kArchive, Response{.body = archive},
         kArchive + " didn't match its published checksum; try again"},
        {"missing archive", sha256_hex(archive) + "  " + kArchive, Response{.status = 404},
         "Could not download " + archive_url() + ": The requested URL returned error: 404"},
        {"no executable inside", sha256_hex(other) + "  " + kArchive, Response{.body = other},
         "Could not unpack " + part + ": no ffmpeg inside"},
        {"crc", sha256_hex(corrupt) + "  " + kArchive, Response{.body = corrupt},
         "Could not unpack " + part + ": ZIP bad CRC"},
    };
    for (auto& c : cases) {
        publish(c.list, c.response);
        auto r = install();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().text().starts_with(c.text)) << c.name << ": " << r.error().text();
        EXPECT_FALSE(fs::exists(part)) << c.name;
        EXPECT_FALSE(fs::exists(folder() / "ffmpeg")) << c.name;
    }
    // The checksum list itself missing.
    server.route("/checksums.sha256", Response{.status = 404});
    EXPECT_EQ(install().error().text(),
              "Could not download " + server.base_url() + "/checksums.sha256: The requested URL returned error: 404");
}

TEST_F(Install, CancelStopsTheDownloadAndRemovesIt) {
    // 1 MiB in 16384-byte pieces with a 20 ms pause after each, 64 pieces in all; progress passes
    // 0.05, about 52429 bytes, after the fourth piece, long before the end.
    std::string big(1 << 20, 'z');
    publish(sha256_hex(big) + "  " + kArchive,
            Response{.body = big, .piece = 16384, .pause = std::chrono::milliseconds(20)});
    std::atomic<bool> stop = false;
    auto r = install_ffmpeg(
        folder(),
        [&](float f) {
            if (f > 0.05f) stop = true;
        },
        [&] { return stop.load(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cancelled");
    EXPECT_TRUE(r.error().cancelled());
    // The partial download is removed; only the lock file stays.
    EXPECT_EQ(leftovers(), std::vector<std::string>({"install.lock"}));
}

// Without the CA file the server's certificate cannot be checked, so the very first request, the
// checksum list, fails and the archive is never requested.
TEST_F(Install, RefusesAFeedItCannotVerify) {
    publish_good();
    ::unsetenv("PELLUMO_FFMPEG_FEED_CA");  // the system's trust anchors do not know our certificate
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Could not download " + server.base_url() +
                                             "/checksums.sha256: SSL certificate problem"))
        << r.error().text();
    EXPECT_EQ(server.requests("/" + kArchive), 0);
}

TEST_F(Install, ConcurrentInstallsTakeTurns) {
    std::string big(1 << 20, 'q');
    // A 1 MiB stored archive served in 64 KiB pieces with 5 ms pauses, so the first install is
    // still downloading when the second starts.
    archive = make_zip(dir.path() / "slow.zip", {{"ffmpeg", big}}, true);
    publish(sha256_hex(archive) + "  " + kArchive,
            Response{.body = archive, .piece = 65536, .pause = std::chrono::milliseconds(5)});
    // Both start as failures, so a thread that never assigned would show as failed.
    Result<fs::path> a = fail("not run"), b = fail("not run");
    std::thread first([&] {
        a = install_ffmpeg(
            folder(), [](float) {}, [] { return false; });
    });
    std::thread second([&] {
        b = install_ffmpeg(
            folder(), [](float) {}, [] { return false; });
    });
    // Each thread writes only its own result, and both are read only after join.
    first.join();
    second.join();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(testing::read_file(*a), big);
    // The second install waited for the lock, then found the first one's executable instead of
    // downloading again.
    EXPECT_EQ(server.requests("/" + kArchive), 1);  // the second found the first one's result
}

TEST_F(Install, EnsureNamesTheStepThatFailed) {
    // PATH is set to a folder without ffmpeg; if one is still found, in the Homebrew or /usr/local
    // folders, ensure_ffmpeg would never install, so the test is skipped.
    testing::clear_data_home();
    server.route("/checksums.sha256", Response{.body = "nothing here\n"});
    testing::ScopedEnv path("PATH", dir.path().string());
    if (find_ffmpeg()) GTEST_SKIP() << "an ffmpeg outside PATH is installed";
    auto r = ensure_ffmpeg([](float) {}, [] { return false; });
    ASSERT_FALSE(r);
    // A list without our archive's name fails the install, and ensure_ffmpeg prefixes the step;
    // the tools folder exists even after the failure.
    EXPECT_EQ(r.error().text(), "Getting ffmpeg: No checksum published for " + kTarXz + " or " + kArchive);
    EXPECT_TRUE(fs::is_directory(tools_folder()));

    // Once the feed publishes the archive, ensure_ffmpeg installs into tools_folder(), and
    // find_ffmpeg then finds it there first.
    publish_good();
    auto exe = ensure_ffmpeg([](float) {}, [] { return false; });
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_EQ(*exe, tools_folder() / "ffmpeg");
    EXPECT_EQ(find_ffmpeg(), tools_folder() / "ffmpeg");
}

}  // namespace
}  // namespace pellumo
