/*
 * Checks the settings round trip on disk inside a temporary folder. A missing file gives the
 * defaults and a saved choice reads back unchanged. Then hand-written file contents are each
 * either read or turned into the defaults with a note naming the file. Last, a folder standing
 * where the file should be makes both loading and saving fail.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include "testing/media.h"
#include "testing/scoped.h"

namespace pellumo {
namespace {

TEST(Settings, ReadBackWhatWasKeptAndFallBackToTheDefaultsWithANote) {
    testing::TempDir dir;
    // None of the folders above the file exist yet, so the first save has to create them.
    const auto file = dir.path() / "config" / "Pellumo" / "settings.json";
    // Nothing kept yet: the defaults, and nothing to say.
    LoadedSettings missing = load_settings(file);
    EXPECT_EQ(missing.settings, RecordSettings{});
    EXPECT_FALSE(missing.note);

    const RecordSettings chosen{.microphone = true, .microphone_device = "alsa_input.usb-Headset", .computer_sound = true};
    ASSERT_TRUE(save_settings(file, chosen));  // the folders are made on the way
    LoadedSettings read = load_settings(file);
    EXPECT_EQ(read.settings, chosen);
    EXPECT_FALSE(read.note);

    // Unknown members such as "later" are ignored, but a wrong type, cut-off text or empty text
    // each give the note.
    struct Case {
        std::string text;
        std::optional<RecordSettings> read;  // none: the defaults with a note
    } cases[] = {
        {R"({"computer_sound": true, "later": [1]})", RecordSettings{.computer_sound = true}},
        {R"({"microphone": false})", RecordSettings{.microphone = false}},
        {R"({"microphone": "yes"})", std::nullopt},
        {"{\"microphone\": tr", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        testing::write_file(file, c.text);
        LoadedSettings got = load_settings(file);
        if (c.read) {
            EXPECT_EQ(got.settings, *c.read) << c.text;
            EXPECT_FALSE(got.note) << c.text;
        } else {
            EXPECT_EQ(got.settings, RecordSettings{}) << c.text;
            ASSERT_TRUE(got.note) << c.text;
            // The note carries the fixed sentence, then the file's path given as the error's
            // context.
            EXPECT_TRUE(got.note->starts_with("Your recording choices couldn't be read, so the defaults are used (" +
                                              file.string() + ": "))
                << *got.note;
        }
    }
    // A folder in the file's place can't be read either.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_TRUE(load_settings(file).note);
    EXPECT_FALSE(save_settings(file, chosen));
}

}  // namespace
}  // namespace pellumo
