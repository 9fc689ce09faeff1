/*
 * Turns the recording choices into pretty-printed JSON and back, and reads and writes them in the
 * settings file. Loading turns every failure into the defaults plus a note for the user, while
 * saving hands its failure to the caller.
 */
#include "app/settings.h"

#include "core/events.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "platform/folders.h"

namespace pellumo {

std::optional<std::filesystem::path> settings_file() {
    auto folder = platform::user_config_folder();
    if (!folder) return std::nullopt;
    return *folder / "Pellumo" / "settings.json";
}

std::string settings_json(const RecordSettings& s) {
    json::Writer w(json::Writer::Layout::Pretty);
    w.begin_object();
    w.key("microphone"), w.boolean(s.microphone);
    w.key("microphone_device"), w.string(s.microphone_device);
    w.key("computer_sound"), w.boolean(s.computer_sound);
    w.end_object();
    return w.take() + "\n";
}

Result<RecordSettings> parse_settings(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(json::Object::open(doc.root(), "the settings"));
    RecordSettings s;
    // Each member is optional: a later version's file, or an earlier one's, still reads.
    if (o.find("microphone")) s.microphone = TRY(o.boolean("microphone"));
    if (o.find("microphone_device")) s.microphone_device = TRY(o.string("microphone_device"));
    if (o.find("computer_sound")) s.computer_sound = TRY(o.boolean("computer_sound"));
    return s;
}

LoadedSettings load_settings(const std::filesystem::path& file) {
    std::error_code ec;
    // Only a file known not to exist gives the defaults silently; when existence can't be checked,
    // the read below is tried and its failure becomes the note.
    if (!std::filesystem::exists(file, ec) && !ec) return {};
    auto text = read_text_file(file);
    // A read failure and a parse failure take one path, both ending as the defaults with a note.
    auto read = text ? parse_settings(*text) : Result<RecordSettings>(fail(text.error()));
    if (!read)
        return {RecordSettings{}, "Your recording choices couldn't be read, so the defaults are used (" +
                                      Error(read.error()).context(file.string()).text() + ")."};
    return {*read, std::nullopt};
}

Result<void> save_settings(const std::filesystem::path& file, const RecordSettings& settings) {
    std::error_code ec;
    // Folders that already exist are not an error here, so only a real failure stops the save.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail("Can't create " + file.parent_path().string() + ": " + ec.message());
    return write_text_file(file, settings_json(settings));
}

}  // namespace pellumo
