#include "export/tools.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/text.h"
#include "export/end_on_cancel.h"
#include "export/https.h"
#include "platform/folders.h"

#ifndef PELLUMO_FFMPEG_FEED_DEFAULT
#define PELLUMO_FFMPEG_FEED_DEFAULT ""
#endif

namespace fs = std::filesystem;

namespace pellumo {
namespace {

constexpr std::size_t kPieceSize = 65536;

bool is_file_or_link_to_one(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

// A file named ffmpeg that we may not run (a stray download, a copy without its mode) does not
// hide the real one further on.
bool is_executable_file(const fs::path& p) { return is_file_or_link_to_one(p) && ::access(p.c_str(), X_OK) == 0; }

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The digest published for `name`: the part before the first two blanks of the first line whose
// rest, trimmed, is the name.
std::optional<std::string> published_digest(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        auto nl = list.find('\n');
        std::string_view line = list.substr(0, nl);
        list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto gap = line.find("  ");
        if (gap != std::string_view::npos && trim(line.substr(gap + 2)) == name)
            return std::string(line.substr(0, gap));
    }
    return std::nullopt;
}

struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void update(std::span<const std::byte> data) { EVP_DigestUpdate(ctx.get(), data.data(), data.size()); }
    std::string hex_digest() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx.get(), out, &n);
        return hex({out, n});
    }
};

// Deletes the download when an install ends early; a failure to delete is ignored.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
    }
};

// Installs into one folder take turns through a lock on a file in it, so that an export and a sound
// analysis never write the same download. A waiting install can still be cancelled.
class InstallLock {
public:
    static Result<InstallLock> take(const fs::path& folder, const InstallCancel& cancel) {
        auto path = folder / "install.lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return fail("Could not create " + path.string() + ": " + errno_text(errno));
        InstallLock lock(fd);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return fail("Could not create " + path.string() + ": " + errno_text(errno));
            if (cancel()) return cancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lock;
    }
    InstallLock(InstallLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~InstallLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_;
};

// Copies the executable's entry out of the archive, a .tar.xz or a .zip, read by what it holds.
// The first entry, in the archive's own order (a zip's central directory), that is the executable
// or ends with "/" and its name is taken; the readers check the xz stream's and the zip entry's
// checksums as they go.
Result<void> unpack(const fs::path& archive, const fs::path& target) {
    auto failed = [&](const std::string& why) { return fail("Could not unpack " + archive.string() + ": " + why); };
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    if (!reader) return failed("out of memory");
    auto* a = reader.get();
    auto error_text = [&] {
        const char* text = archive_error_string(a);
        return std::string(text ? text : "unreadable archive");
    };
    archive_read_support_filter_xz(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_filename(a, archive.c_str(), kPieceSize) != ARCHIVE_OK) return failed(error_text());

    const std::string name = kFfmpegName, suffix = std::string("/") + kFfmpegName;
    for (archive_entry* entry = nullptr;;) {
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return failed(std::string("no ") + kFfmpegName + " inside");
        if (r < ARCHIVE_WARN) return failed(error_text());
        const char* path = archive_entry_pathname(entry);
        const std::string_view entry_name = path ? path : "";
        if (archive_entry_filetype(entry) == AE_IFREG && (entry_name == name || entry_name.ends_with(suffix))) break;
    }

    // The executable bit is ours to give: archive entries do not reliably carry it.
    platform::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!out.is_open()) return failed(errno_text(errno));
    std::vector<std::byte> buf(kPieceSize);
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) return failed(error_text());
        if (n == 0) break;
        if (auto w = platform::write_all(out, std::span(buf).first(std::size_t(n))); !w)
            return failed(w.error().text());
    }
    if (::fchmod(out.get(), 0755) != 0) return failed(errno_text(errno));
    return {};
}

Result<fs::path> install_locked(const fs::path& folder, const InstallProgress& progress, const InstallCancel& cancel) {
    const fs::path exe = folder / kFfmpegName;
    // Another install may have finished while this one waited for its turn.
    if (is_executable_file(exe)) return exe;

    const std::string base = release_base_url();

    const std::string list_url = base + "/checksums.sha256";
    auto list = https_get_text(list_url);
    if (!list) return fail(std::move(list).error().context("Could not download " + list_url));
    // The feed publishes its build in one form or the other; its checksum list says which.
    const auto names = ffmpeg_archive_names();
    std::string archive;
    std::optional<std::string> expected;
    for (const auto& name : names) {
        expected = published_digest(*list, name);
        if (expected) {
            archive = name;
            break;
        }
    }
    if (!expected) return fail("No checksum published for " + names[0] + " or " + names[1]);

    const std::string url = base + "/" + archive;
    const fs::path part = folder / (url.substr(url.rfind('/') + 1) + ".part");
    RemoveOnExit remove_part{part};
    platform::Fd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.is_open()) return fail("Could not download " + url + ": " + errno_text(errno));

    Sha256 sha;
    std::uint64_t length = 0, received = 0;
    BodySink sink{
        .on_length = [&](std::uint64_t n) { length = n; },
        .on_piece = [&](std::span<const std::byte> piece) -> Result<void> {
            sha.update(piece);
            TRY(platform::write_all(file, piece));
            received += piece.size();
            if (length > 0) progress(std::min(float(double(received) / double(length)), 1.0f));
            return {};
        },
        .cancel = cancel,
    };
    if (auto got = https_get_stream(url, sink); !got) {
        if (got.error().cancelled()) return fail(std::move(got).error());
        return fail(std::move(got).error().context("Could not download " + url));
    }
    if (cancel()) return cancelled();
    file.close();

    if (sha.hex_digest() != lower(*expected))
        return fail(part.stem().string() + " didn't match its published checksum; try again");

    const fs::path unzipped = folder / "ffmpeg.unzipped";
    auto unpacked = unpack(part, unzipped);
    std::error_code ec;
    fs::remove(part, ec);
    if (!unpacked) return fail(unpacked.error());

    fs::rename(unzipped, exe, ec);
    if (ec) return fail("Could not install " + exe.string() + ": " + ec.message());
    return exe;
}

}  // namespace

fs::path tools_folder() {
    auto base = platform::user_data_folder();
    return (base ? *base : fs::path(".")) / "Pellumo" / "tools";
}

fs::path sibling_tools_folder() {
    auto base = platform::user_data_folder();
    return (base ? *base : fs::path()) / "Sundrel" / "tools";
}

std::string ffmpeg_archive_name() { return "ffmpeg-master-latest-linux64-gpl.zip"; }

std::vector<std::string> ffmpeg_archive_names() {
    return {"ffmpeg-master-latest-linux64-gpl.tar.xz", ffmpeg_archive_name()};
}

std::string release_base_url() {
    const char* env = std::getenv("PELLUMO_FFMPEG_FEED");
    std::string url = env && *env ? env : PELLUMO_FFMPEG_FEED_DEFAULT;
    while (url.ends_with('/')) url.pop_back();
    return url;
}

std::optional<fs::path> find_ffmpeg() {
    std::vector<fs::path> folders{tools_folder()};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        for (;;) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            // An empty entry means the current folder, as the shell reads PATH.
            folders.emplace_back(dir.empty() ? std::string_view(".") : dir);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");
    folders.push_back(sibling_tools_folder());
    for (const auto& f : folders)
        if (auto candidate = f / kFfmpegName; is_executable_file(candidate)) return candidate;
    return std::nullopt;
}

Result<fs::path> install_ffmpeg(const fs::path& folder, const InstallProgress& progress, const InstallCancel& cancel) {
    if (auto exe = folder / kFfmpegName; is_executable_file(exe)) return exe;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Could not create " + folder.string() + ": " + ec.message());
    auto lock = TRY(InstallLock::take(folder, cancel));
    return install_locked(folder, progress, cancel);
}

Result<fs::path> ensure_ffmpeg(const InstallProgress& progress, const InstallCancel& cancel) {
    if (auto found = find_ffmpeg()) return *found;
    auto installed = install_ffmpeg(tools_folder(), progress, cancel);
    if (!installed) return fail(std::move(installed).error().context("Getting ffmpeg"));
    return installed;
}

platform::Command ffmpeg_command(const fs::path& executable) {
    platform::Command command;
    command.program = executable;
    return command;
}

std::string ffmpeg_file_argument(const fs::path& file) {
    std::error_code ec;
    auto absolute = fs::absolute(file, ec);
    return (ec ? file : absolute).string();
}

std::string ffmpeg_text_line(std::string_view text) {
    constexpr std::size_t kMostLines = 4;
    std::vector<std::string> lines;
    bool more = false;
    while (!text.empty()) {
        const auto nl = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5617d4113880] moov atom not found": the part in brackets
        // names ffmpeg's inner workings, not anything the user knows.
        while (line.starts_with('[')) {
            const auto close = line.find(']');
            if (close == std::string_view::npos || line.substr(0, close).find(" @ ") == std::string_view::npos) break;
            line.remove_prefix(close + 1);
        }
        std::string l(trim(line));
        // Lines that only say that ffmpeg gave up, or how to silence what it said, tell nothing.
        if (l.empty() || l == "Conversion failed!" || l.starts_with("To ignore this, add a trailing '?'")) continue;
        if (std::find(lines.begin(), lines.end(), l) != lines.end()) continue;
        if (lines.size() == kMostLines) {
            more = true;
            continue;
        }
        lines.push_back(std::move(l));
    }
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
    if (more) out += "; …";
    return out;
}

Error ffmpeg_error(const fs::path& file, std::string_view text, bool writing) {
    const std::string name = ffmpeg_file_argument(file);
    std::string raw = ffmpeg_text_line(text);
    // ffmpeg puts the file's name before its complaint; the plain words name it already.
    for (std::size_t at = 0; (at = raw.find(name + ": ", at)) != std::string::npos;) {
        if (at == 0 || raw.compare(at - 2, 2, "; ") == 0)
            raw.erase(at, name.size() + 2);
        else
            at += name.size();
    }
    auto has = [&](std::string_view words) { return text.find(words) != std::string_view::npos; };
    std::error_code ec;
    std::string plain;
    if (has("error while loading shared libraries") || has("symbol lookup error") || has("cannot open shared object"))
        plain = "ffmpeg can't run: a library it needs is missing or does not fit";
    else if (has("No space left on device"))
        plain = "The disk is full: " + name + " can't be written";
    else if (has("Permission denied"))
        plain = name + (writing ? " can't be written" : " can't be read");
    else if (has("No such file or directory"))
        plain = writing ? "The folder of " + name + " is missing" : name + " is missing";
    else if (!writing && fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0 && !ec)
        plain = name + " is empty";
    else if (has("moov atom not found") && has("detected only with low score"))
        plain = name + " is not a video file";
    else if (has("moov atom not found"))
        plain = name + " is not a whole video file: its index is missing";
    else if (has("Stream map '0:v:0' matches no streams"))
        plain = name + " holds no picture";
    else if (has("Stream map '0:a:0' matches no streams"))
        plain = name + " holds no sound";
    else if (has("partial file"))
        plain = name + " is cut short: its end is missing";
    else if (has("Invalid data found when processing input"))
        plain = name + " is not a video file, or it is damaged";
    else if (has("Cannot allocate memory"))
        plain = "There is not enough memory";
    if (plain.empty()) plain = name;
    if (raw.empty()) return Error(plain);
    return Error(raw).context(plain);
}

Result<bool> has_audio_stream(const fs::path& executable, const fs::path& video) {
    const std::atomic<bool> never = false;
    return has_audio_stream(executable, video, never);
}

Result<StreamListing> list_streams(const fs::path& executable, const fs::path& video, const std::atomic<bool>& cancel) {
    auto command = ffmpeg_command(executable);
    command.args = {"-hide_banner", "-nostdin", "-i", ffmpeg_file_argument(video)};
    command.in = platform::Stdio::Null;
    command.out = platform::Stdio::Pipe;
    command.err = platform::Stdio::Pipe;
    auto process = TRY(platform::Process::start(command));
    EndOnCancel end_on_cancel(cancel);
    end_on_cancel.add(process);
    auto out = platform::drain(std::move(process.output));
    auto listing = platform::read_to_end(process.errors);
    if (!listing) process.kill();  // ends the drain too
    out.get();
    const int code = TRY(process.wait());
    if (cancel) return cancelled();
    if (!listing) return fail(listing.error());
    return StreamListing{std::move(*listing), code};
}

Result<bool> has_audio_stream(const fs::path& executable, const fs::path& video, const std::atomic<bool>& cancel) {
    return has_audio_stream(TRY(list_streams(executable, video, cancel)), video);
}

Result<bool> has_audio_stream(const StreamListing& listing, const fs::path& video) {
    std::string_view rest = listing.text;
    bool listed = false;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (line.find("Stream #") != std::string_view::npos && line.find("Audio:") != std::string_view::npos)
            return true;
        if (line.starts_with("Input #")) listed = true;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // ffmpeg exits with an error even when it read the input, as no output file was named: only
    // an error without the input's listing tells of a file it cannot read or an ffmpeg that is broken.
    if (listing.code != 0 && !listed)
        return fail(ffmpeg_error(video, listing.text).context("Reading the recording failed"));
    return false;
}

namespace {

// The listing's stream lines of one kind ("Video:" or "Audio:").
std::vector<std::string_view> stream_lines(std::string_view listing, std::string_view kind) {
    std::vector<std::string_view> lines;
    while (!listing.empty()) {
        auto nl = listing.find('\n');
        auto line = listing.substr(0, nl);
        if (line.find("Stream #") != std::string_view::npos && line.find(kind) != std::string_view::npos)
            lines.push_back(line);
        if (nl == std::string_view::npos) break;
        listing.remove_prefix(nl + 1);
    }
    return lines;
}

// The parts of a stream line after "Video:", split at the commas outside parentheses.
std::vector<std::string_view> top_level_parts(std::string_view line) {
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '(') ++depth;
        if (line[i] == ')') --depth;
        if (line[i] == ',' && depth == 0) {
            parts.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(line.substr(start));
    for (auto& part : parts)
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    return parts;
}

}  // namespace

std::string color_matrix_of_listing(std::string_view listing) {
    const auto lines = stream_lines(listing, "Video:");
    if (lines.empty()) return "bt709";
    std::string_view line = lines.front();
    const auto parts = top_level_parts(line.substr(line.find("Video:") + 6));

    // "yuv420p(tv, bt709, progressive)": the matrix is the first name inside that is neither the
    // range nor the field order; "bt470bg/unknown/unknown" names matrix, primaries and transfer.
    std::string_view matrix;
    if (parts.size() > 1) {
        std::string_view format = parts[1];
        if (auto open = format.find('('); open != std::string_view::npos) {
            std::string_view inside = format.substr(open + 1);
            inside = inside.substr(0, inside.find(')'));
            for (auto part : top_level_parts(inside)) {
                part = part.substr(0, part.find('/'));
                if (part != "tv" && part != "pc" && part != "progressive" &&
                    part.find("first") == std::string_view::npos) {
                    matrix = part;
                    break;
                }
            }
        }
    }
    if (matrix == "bt709") return "bt709";
    if (matrix == "bt470bg" || matrix == "smpte170m") return "bt601";
    if (matrix == "smpte240m" || matrix == "fcc") return std::string(matrix);
    if (matrix == "bt2020nc" || matrix == "bt2020c") return "bt2020";

    // Untagged: the webview's media framework reads a picture taller than 576 lines as BT.709 and a
    // smaller one as BT.601, so the export reads it the same way.
    unsigned width = 0, height = 0;
    for (std::size_t i = 2; i < parts.size(); ++i)
        if (std::sscanf(std::string(parts[i]).c_str(), "%ux%u", &width, &height) == 2) break;
    return height > 0 && height <= 576 ? "bt601" : "bt709";
}

Result<std::string> recording_color_matrix(const fs::path& executable, const fs::path& video) {
    const std::atomic<bool> never = false;
    return recording_color_matrix(executable, video, never);
}

Result<std::string> recording_color_matrix(const fs::path& executable, const fs::path& video,
                                           const std::atomic<bool>& cancel) {
    // The exit status says nothing here: no output file was named.
    return color_matrix_of_listing(TRY(list_streams(executable, video, cancel)).text);
}

}  // namespace pellumo
