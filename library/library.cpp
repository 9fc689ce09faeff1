#include "library/library.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "capture/recovery.h"
#include "capture/seek_points.h"
#include "export/export.h"
#include "export/media_index.h"
#include "platform/file_manager.h"
#include "platform/trash.h"
#include "platform/user_folders.h"

namespace pellumo {

namespace fs = std::filesystem;

fs::path library_folder() {
    if (const char* library = std::getenv("PELLUMO_LIBRARY")) return fs::path(library);
    const auto videos = platform::videos_folder();
    return (videos ? *videos : fs::path("Videos")) / "Pellumo";
}

Result<fs::path> new_take_folder() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "%Y-%m-%d %H.%M.%S", &local);

    const fs::path library = library_folder();
    std::error_code ec;
    if (!library.empty()) fs::create_directories(library, ec);
    if (ec) return fail(ec.message());
    for (int n = 1;; ++n) {
        const fs::path folder =
            library / (n == 1 ? std::string(name) : std::string(name) + " (" + std::to_string(n) + ")");
        if (fs::create_directory(folder, ec)) return folder;
        if (ec && ec != std::errc::file_exists) return fail(ec.message());
        ec.clear();
    }
}

std::vector<Take> list_takes() {
    std::vector<Take> takes;
    std::error_code ec;
    fs::directory_iterator it(library_folder(), ec);
    if (ec) return takes;
    std::vector<fs::path> temporaries;  // of exports, maybe left by ones that were killed
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (path.filename().string().starts_with(".")) temporaries.push_back(path);
        const TakeFiles files{path};
        std::error_code file_ec;
        if (!fs::is_regular_file(files.screen(), file_ec)) continue;
        // An empty recording holds nothing to open or keep (a start on a full disk leaves one when it cannot be
        // taken away); one whose size can't be read is listed.
        const auto size = fs::file_size(files.screen(), file_ec);
        if (!file_ec && size == 0) continue;
        Take take;
        take.path = path;
        take.name = path.has_filename() ? platform::display_name(path.filename()) : "";
        if (auto project = load_take_project(path)) take.project = std::move(*project);
        take.size = file_ec ? 0 : size;
        takes.push_back(std::move(take));
    }
    for (const Take& take : takes)
        for (const auto& file : temporaries)
            for (ExportFormat format : {ExportFormat::Mp4, ExportFormat::WebM, ExportFormat::Gif})
                if (is_temporary_export(file.filename().string(), exported_video_path(take.path, format_name(format))))
                    (void)remove_stale_export(file);
    // Time-stamped names sort in time order as text; a name that is a prefix of another comes after it.
    std::sort(takes.begin(), takes.end(), [](const Take& a, const Take& b) { return a.name > b.name; });
    return takes;
}

Result<Project> load_take_project(const fs::path& folder) {
    auto recovered = recover_take(folder);
    if (recovered && *recovered) return std::move(**recovered);
    auto project = Project::load(TakeFiles{folder}.project());
    // Without a project, why the take could not be recovered says more than the missing file.
    if (!project && !recovered) return fail(std::move(recovered).error());
    return project;
}

Result<TakeContent> open_take(const fs::path& folder) {
    const TakeFiles files{folder};
    Project project = TRY(load_take_project(folder));
    // The recording plays turned upright by its display matrix, in the preview and in the export.
    fit_to_shown_picture(project, files.screen());
    return TakeContent{std::move(project), EventLog::load_or_empty(files.events())};
}

bool recording_needs_mending(const fs::path& take) {
    const auto points = read_seek_points(TakeFiles{take}.screen());
    return points && needs_mending(*points);
}

Result<void> mend_recording(const fs::path& take) {
    TRY(mend_seek_points(TakeFiles{take}.screen()));
    return {};
}

namespace {

// The take's own entry in the library, with the library's path as the system resolves it; an error for anything
// that is not directly in the library.
Result<fs::path> take_entry(const fs::path& take) {
    fs::path folder = fs::absolute(take).lexically_normal();
    if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();  // "lib/take/"
    std::error_code ec;
    const fs::path parent = fs::canonical(folder.parent_path(), ec);
    if (ec) return fail(ec.message());
    const fs::path library = fs::canonical(library_folder(), ec);
    if (ec || parent != library || folder.filename().empty())
        return fail("\"" + take.string() + "\" is not a take of the library \"" + library_folder().string() + "\"");
    return parent / folder.filename();
}

}  // namespace

Result<void> move_to_trash(const fs::path& take) {
    // The take's own entry in the library goes, never what it leads to: a take that is a link to a folder elsewhere
    // leaves the library as a link, and that folder stays where it is.
    return platform::move_to_trash(TRY(take_entry(take)));
}

std::optional<fs::path> linked_take_target(const fs::path& take) {
    auto entry = take_entry(take);
    std::error_code ec;
    if (!entry || !fs::is_symlink(*entry, ec)) return std::nullopt;
    const fs::path target = fs::read_symlink(*entry, ec);
    if (ec) return std::nullopt;
    return target.is_absolute() ? target : (entry->parent_path() / target).lexically_normal();
}

void show_in_folder(const fs::path& file) { platform::show_in_file_manager(file); }

fs::path exported_video_path(const fs::path& take, std::string_view extension) {
    fs::path folder = take;
    if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();  // "takes/a/"
    if (folder.filename() == "." || folder.filename() == "..") {
        folder = fs::absolute(folder).lexically_normal();
        if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();
    }
    fs::path name = folder.filename();
    if (name.empty()) name = "Pellumo";
    name += "." + std::string(extension);
    return folder.parent_path() / name;
}

}  // namespace pellumo
