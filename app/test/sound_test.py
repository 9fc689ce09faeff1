#!/usr/bin/python3
"""The sound choices in the desktop program, driven through WebKitWebDriver on a virtual X server with a sound server
of its own.

Usage: sound_test.py PELLUMO_BINARY ARTEFACT_FOLDER

Under the record button: "Microphone" with the microphones by name and "Computer sound", kept in the user's config
folder. In the editor of a take with both sources: the sound panel's volumes saved to "project.json", the preview
playing the voice at its volume, and "Reduce noise" saying it is heard in the export. Screenshots go to
ARTEFACT_FOLDER.
"""
import json
import os
import re
import struct
import subprocess
import sys
import time

from rig import Inspector, Program, SoundServer, Tray, make_take, read_project, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]
TAKE = "2025-03-07 14.05.09"


def two_sources(folder, seconds):
    """The take's recording as the recorder writes it with both sources: the voice's stream, then the computer's."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                    "-map", "0:v", "-map", "1:a", "-map", "2:a",
                    "-metadata:s:a:0", "handler_name=Microphone", "-metadata:s:a:1", "handler_name=Computer sound",
                    "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-ac", "2", "-movflags", "+faststart", "-f", "mp4",
                    os.path.join(folder, "screen.mov")], check=True)


def frequencies(samples, rate=48000):
    """The loudest tones of a stretch of mono samples, found by zero crossings over tenths of a second: a set of
    rounded frequencies of the tenths that sound."""
    found = set()
    tenth = rate // 10
    for at in range(0, len(samples) - tenth, tenth):
        part = samples[at:at + tenth]
        if max(abs(v) for v in part) < 300:
            continue
        ups = [k for k in range(1, len(part)) if part[k - 1] < 0 <= part[k]]
        if len(ups) > 2:
            found.add(round((len(ups) - 1) * rate / (ups[-1] - ups[0]), -1))
    return found


def heard(sound, js, seconds=1.0):
    """What the program plays into the speakers while the preview plays, once it has begun: the speakers' monitor
    recorded by parec."""
    js("window.qx.seek(0)")
    js("window.qx.toggle()")
    wait_for("the preview playing", lambda: js("return window.qx.video().currentTime") > 0.5)
    recorder = subprocess.Popen(["parec", "-d", "speakers.monitor", "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=1", "--latency-msec=20"], env=sound.env, stdout=subprocess.PIPE)
    time.sleep(seconds)
    recorder.terminate()
    js("var v = window.qx.video(); if (!v.paused) window.qx.toggle()")
    data = recorder.communicate()[0]
    return frequencies(struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2]))


def main():
    work = {}

    def prepare(library):
        work["take"] = make_take(library, TAKE, seconds=5)
        two_sources(work["take"], 5)

    sound = SoundServer(os.path.join(os.environ.get("TMPDIR", "/tmp"), "pellumo-sound-test-%d" % os.getpid()))
    try:
        with Program(BINARY, ARTEFACTS, prepare, env={"PULSE_SERVER": sound.server}) as program:
            run(program, work["take"], sound)
    finally:
        sound.close()


def run(program, take, sound):
    d, screens = program.driver, program.screens
    js = d.execute_script
    inspector = Inspector(d, screens)

    # --- Under the record button: the microphones by name, the default first; the computer's sound off.
    wait_for("the sound choices", lambda: js("return !!document.querySelector('.sources select.device')"))
    options = js("return Array.from(document.querySelectorAll('.sources option')).map(function (o) {"
                 "  return [o.value, o.textContent, o.selected]; })")
    assert options[0] == ["", "Default microphone", True], options
    assert ["mic.monitor", "Monitor of Null Output", False] in options, options
    assert not js("return document.querySelector('input[name=computer-sound]').checked")

    # A person picks the microphone by its name and ticks the computer's sound: both are kept for the next run.
    js("var s = document.querySelector('select.device'); s.value = 'mic.monitor';"
       "s.dispatchEvent(new Event('change', {bubbles: true}))")
    js("document.querySelector('input[name=computer-sound]').click()")
    settings_file = os.path.join(program.work, ".config", "Pellumo", "settings.json")
    wait_for("the choices kept", lambda: os.path.exists(settings_file) and json.load(open(settings_file)) == {
        "microphone": True, "microphone_device": "mic.monitor", "computer_sound": True})
    wait_for("the choices shown", lambda: js(
        "return document.querySelector('input[name=computer-sound]').checked &&"
        " document.querySelector('select.device').value === 'mic.monitor'"))
    screens.take("sound-choices")

    # The tray's menu shows the same two choices, and changes them.
    tray = Tray()

    def tray_choice(label):
        layout = tray.call(tray.owner, "/org/ayatana/NotificationItem/pellumo/Menu", "com.canonical.dbusmenu.GetLayout",
                           "0", "-1", "[]")
        for match in re.finditer(r"\((\d+), \{([^{}]*)\}, (?:@av )?\[", layout):
            if "'label': <'%s'>" % label in match.group(2):
                return int(match.group(1)), "'toggle-state': <1>" in match.group(2)
        return None
    wait_for("the tray's choices", lambda: tray_choice("Microphone") and tray_choice("Computer sound")
             and tray_choice("Microphone")[1] and tray_choice("Computer sound")[1])
    tray.call(tray.owner, "/org/ayatana/NotificationItem/pellumo/Menu", "com.canonical.dbusmenu.Event",
              str(tray_choice("Computer sound")[0]), "clicked", "<0>", "0")
    wait_for("the tray's choice kept", lambda: json.load(open(settings_file))["computer_sound"] is False)
    wait_for("the window shows it", lambda: not js("return document.querySelector('input[name=computer-sound]').checked"))
    js("document.querySelector('input[name=computer-sound]').click()")
    wait_for("the window's choice in the tray", lambda: tray_choice("Computer sound")[1])

    # --- The sound panel, opened from its folded heading: both sources, the voice at half, noise reduction said to be
    # heard in the export.
    wait_for("the sound heading", lambda: js(
        "var f = document.querySelector('.sound.folded .fold'); return f && f.title") ==
        "Voice 100 % · Computer 100 %")
    js("document.querySelector('.sound.folded .fold').click()")
    wait_for("the sound panel", lambda: js("return !!document.querySelector('.sound h2')"))
    labels = js("return Array.from(document.querySelectorAll('.sound .field .row span:first-child'))"
                ".map(function (s) { return s.textContent; })")
    assert labels == ["Microphone", "Computer sound"], labels
    js("var r = document.querySelectorAll('.sound input[type=range]')[0]; r.value = '50';"
       "r.dispatchEvent(new Event('input', {bubbles: true})); r.dispatchEvent(new Event('change', {bubbles: true}))")
    wait_for("the volume saved", lambda: read_project(take).get("sound", {}).get("microphone_volume") == 50)
    wait_for("the preview at half", lambda: abs(js("return document.getElementById('qx-video').volume") - 0.5) < 1e-3)
    js("Array.from(document.querySelectorAll('.sound label.check')).find(function (l) {"
       "  return l.textContent === 'Reduce noise'; }).querySelector('input').click()")
    wait_for("noise reduction saved", lambda: read_project(take)["sound"].get("reduce_noise") == 12)
    wait_for("the panel's note", lambda: "heard in the export" in js(
        "return document.querySelector('.sound').textContent"))

    # Played as a person plays it: the voice at its volume while the picture moves.
    js("document.querySelector('.transport .play').click()")
    wait_for("the preview playing", lambda: js("return document.getElementById('qx-video').currentTime") > 0.5)
    assert abs(js("return document.getElementById('qx-video').volume") - 0.5) < 1e-3
    assert js("return window.qx.secondAudio().volume") == 1
    # Both sources play while the picture plays, and stop where it stops (how close they keep while playing depends
    # on how busy the machine is; the speakers' test below hears both).
    wait_for("the computer's sound playing", lambda: js(
        "var v = window.qx.video(), a = window.qx.secondAudio(); return !v.paused && !a.paused"))
    inspector.shot("sound-panel", ".sound")
    js("var v = window.qx.video(); if (!v.paused) window.qx.toggle()")
    wait_for("the computer's sound stopped with the picture", lambda: js(
        "var v = window.qx.video(), a = window.qx.secondAudio();"
        "return v.paused && a.paused && !a.seeking && Math.abs(v.currentTime - a.currentTime) < 0.1"))
    js("window.qx.seek(2)")
    wait_for("the computer's sound where the picture was sought", lambda: js(
        "var v = window.qx.video(), a = window.qx.secondAudio();"
        "return v.currentTime > 1.5 && !v.seeking && !a.seeking && Math.abs(a.currentTime - v.currentTime) < 0.1"))

    # Each source is heard at its volume from the speakers: the voice alone, then the computer's sound alone.
    def set_volume(index, value):
        js("var r = document.querySelectorAll('.sound input[type=range]')[arguments[0]]; r.value = String(arguments[1]);"
           "r.dispatchEvent(new Event('input', {bubbles: true})); r.dispatchEvent(new Event('change', {bubbles: true}))",
           index, value)
    for voice, computer, tones in ((100, 0, {440.0}), (0, 100, {1000.0})):
        set_volume(0, voice)
        set_volume(1, computer)
        wait_for("the volumes saved", lambda: read_project(take)["sound"].get("microphone_volume") == voice and
                 read_project(take)["sound"].get("computer_volume") == computer)
        found = heard(sound, js)
        print("voice %d %%, computer sound %d %%: heard %s" % (voice, computer, sorted(found)))
        # A busy machine's sound server skips a little now and then, which bends a tenth's estimate by a percent or two.
        tones_found = {tone for tone in (440.0, 1000.0) for hz in found if abs(hz - tone) <= tone * 0.05}
        assert tones_found == tones and all(min(abs(hz - 440), abs(hz - 1000)) <= 50 for hz in found), found
    print("sound choices and panel: ok")


if __name__ == "__main__":
    main()
