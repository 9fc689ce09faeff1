/*
 * Builds the Sound panel: a volume slider for each sound source present, switches for noise
 * reduction and even loudness, and a one-line summary of these settings. Sliders edit through edit
 * with the value cast to float, and checkboxes apply each change through change_now.
 */
#include "app/editor/panels.h"

#include <algorithm>

namespace pellumo {

using namespace ui;

std::string volume_text(double percent) {
    // Zero or less reads "Muted"; for example, 80 reads "80 %".
    if (percent <= 0) return "Muted";
    return printed("%.0f", percent) + " %";
}

// Parts are joined with " · " in the order of the sources. For example, microphone at 100 with
// noise reduction gives "Voice 100 % · noise reduced". Any source that is not Microphone is listed
// as Computer, and a repeated source is listed twice.
std::string sound_summary(const SoundSettings& sound, const std::vector<SoundSource>& sources) {
    if (sources.empty()) return "None";
    std::string text;
    const auto add = [&](const std::string& part) { text += (text.empty() ? "" : " · ") + part; };
    for (SoundSource s : sources)
        add(s == SoundSource::Microphone ? "Voice " + volume_text(sound.microphone_volume)
                                         : "Computer " + volume_text(sound.computer_volume));
    if (sound.reduce_noise) add("noise reduced");
    if (sound.even_loudness) add("even");
    return text;
}

Node sound_panel(const EditContext& ctx, const std::vector<SoundSource>& sources) {
    const SoundSettings& sound = ctx.project.get().sound;
    const auto has = [&](SoundSource s) { return std::ranges::find(sources, s) != sources.end(); };
    // Turns a setter of SoundSettings into a slider handler that converts the slider's double to
    // float.
    const auto set = [ctx](auto member) {
        return [ctx, member](double v) { edit(ctx, [&](Project& p) { member(p.sound, float(v)); }); };
    };
    const auto volume = [&](const char* text, float value, auto member) {
        return slider({text, volume_text(value), 0, kLoudestVolume, 1, value, set(member), ctx});
    };
    const auto check = [ctx](const char* text, bool on, auto change) {
        return label(cls("check"),
                     input(attr("type", "checkbox"), flag("checked", on), on_change([ctx, change](const Event& e) {
                               // The checked state is copied out of the event into the change.
                               change_now(ctx, [change, on = e.checked](Project& p) { change(p.sound, on); });
                           })),
                     text);
    };
    return div(
        cls("sound"), h2("Sound"),
        when(sources.empty(), [] { return p(cls("hint"), "This recording has no sound."); }),
        when(has(SoundSource::Microphone),
             [&] {
                 return volume("Microphone", sound.microphone_volume,
                               [](SoundSettings& s, float v) { s.microphone_volume = v; });
             }),
        when(has(SoundSource::ComputerSound),
             [&] {
                 return volume("Computer sound", sound.computer_volume,
                               [](SoundSettings& s, float v) { s.computer_volume = v; });
             }),
        when(!sources.empty(),
             [&] {
                 return check("Reduce noise", sound.reduce_noise.has_value(), [](SoundSettings& s, bool on) {
                     // Turning it on stores kDefaultNoiseReduction. Turning it off empties the
                     // optional, which also hides the Strength slider below.
                     if (on)
                         s.reduce_noise = kDefaultNoiseReduction;
                     else
                         s.reduce_noise.reset();
                 });
             }),
        when(sound.reduce_noise.has_value(),
             [&] {
                 // Shown only while reduce_noise holds a value, so the dereferences hold. The
                 // range runs from kLeastNoiseReduction to kMostNoiseReduction dB in steps of 1.
                 return slider({"Strength", printed("%.0f", *sound.reduce_noise) + " dB", kLeastNoiseReduction,
                                kMostNoiseReduction, 1, *sound.reduce_noise,
                                set([](SoundSettings& s, float v) { s.reduce_noise = v; }), ctx});
             }),
        when(!sources.empty(),
             [&] {
                 return check("Even loudness", sound.even_loudness,
                              [](SoundSettings& s, bool on) { s.even_loudness = on; });
             }),
        when(!sources.empty() && (sound.reduce_noise || sound.even_loudness), [] {
            return p(cls("hint"), "Noise reduction and even loudness are heard in the export, not in the preview.");
        }));
}

}  // namespace pellumo
