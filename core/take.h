#pragma once
// A take is a folder named after the local time its recording started, holding the recording and
// the files made from it. TakeFiles names them, so that no caller joins a folder with a file name.
#include <filesystem>

#include "base/error.h"
#include "core/events.h"
#include "core/project.h"

namespace pellumo {

// Written while a recording runs, and what a take whose recorder was killed is recovered from; the
// other file names are in project.h.
inline constexpr const char* kPointerJournalFile = "pointer.journal";

struct TakeFiles {
    std::filesystem::path folder;

    std::filesystem::path screen() const { return folder / kScreenFile; }                   // the recording
    std::filesystem::path project() const { return folder / kProjectFile; }                 // the edit document
    std::filesystem::path events() const { return folder / kEventsFile; }                   // the pointer log
    std::filesystem::path loudness() const { return folder / kLoudnessFile; }               // the sound's levels
    std::filesystem::path pointer_journal() const { return folder / kPointerJournalFile; }  // while recording
    bool operator==(const TakeFiles&) const = default;
};

// The sound streams of "screen.mov", in this order when both are there: the microphone's first, so that a
// reader of the first sound stream hears the voice as it always has, then the sound the computer played.
// Each stream is named in the file by its handler; a stream without our name is the microphone's.
enum class SoundSource { Microphone, ComputerSound };
inline constexpr const char* kMicrophoneStreamName = "Microphone";
inline constexpr const char* kComputerSoundStreamName = "Computer sound";

// What the editor, the export and the track read of a take: its project and its pointer log.
struct TakeContent {
    Project project;
    EventLog log;  // empty when the take has none or it can't be read
};

// The take as last saved: "project.json" must be readable, "events.json" may be missing.
Result<TakeContent> load_take(const TakeFiles& take);

}  // namespace pellumo
