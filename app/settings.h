#pragma once
// What the user chose to record, kept between runs in "settings.json" of the program's folder in the
// user's settings folder (~/.config/Pellumo). Nothing else of the program is a setting.
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace pellumo {

struct RecordSettings {
    bool microphone = true;
    std::string microphone_device;  // the sound server's name of the chosen microphone; empty: the default one
    bool computer_sound = false;
    bool operator==(const RecordSettings&) const = default;
};

// "<settings folder>/Pellumo/settings.json"; nothing when the system names no settings folder.
std::optional<std::filesystem::path> settings_file();

struct LoadedSettings {
    RecordSettings settings;
    std::optional<std::string> note;  // why the defaults are used, when the file could not be read
};
// A missing file gives the defaults without a note; an unreadable or invalid one the defaults and a note
// saying so (the file is left as it is until the user changes a setting).
LoadedSettings load_settings(const std::filesystem::path& file);
Result<void> save_settings(const std::filesystem::path& file, const RecordSettings& settings);

std::string settings_json(const RecordSettings& settings);
Result<RecordSettings> parse_settings(std::string_view text);

}  // namespace pellumo
