// Replays the inputs kept from fuzzing: every reader gives a value or an error, and a value
// writes and reads back to itself.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/events.h"
#include "core/project.h"

namespace pellumo {
namespace {

template <class T>
void expect_round_trip_or_error(const std::string& text, const std::string& name) {
    auto value = T::parse(text);
    if (!value) {
        EXPECT_FALSE(value.error().text().empty()) << name;
        return;
    }
    auto again = T::parse(value->to_json());
    ASSERT_TRUE(again) << name << ": " << again.error().text();
    EXPECT_EQ(again->to_json(), value->to_json()) << name;
}

TEST(KeptFuzzInputs, ReadAsValueOrError) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator("testdata/fuzz")) {
        auto text = read_text_file(entry.path());
        ASSERT_TRUE(text);
        const std::string name = entry.path().filename().string();
        expect_round_trip_or_error<Project>(*text, name);
        expect_round_trip_or_error<EventLog>(*text, name);
        expect_round_trip_or_error<Loudness>(*text, name);
        ++files;
    }
    EXPECT_GE(files, 3);
}

}  // namespace
}  // namespace pellumo
