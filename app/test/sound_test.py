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
import subprocess
import sys

from rig import Inspector, Program, SoundServer, make_take, read_project, wait_for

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


def main():
    work = {}

    def prepare(library):
        work["take"] = make_take(library, TAKE, seconds=5)
        two_sources(work["take"], 5)

    sound = SoundServer(os.path.join(os.environ.get("TMPDIR", "/tmp"), "pellumo-sound-test-%d" % os.getpid()))
    try:
        with Program(BINARY, ARTEFACTS, prepare, env={"PULSE_SERVER": sound.server}) as program:
            run(program, work["take"])
    finally:
        sound.close()


def run(program, take):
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

    # --- The sound panel: both sources, the voice at half, noise reduction said to be heard in the export.
    wait_for("the sound panel", lambda: js("return !!document.querySelector('.sound')"))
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
    inspector.shot("sound-panel", ".sound")
    print("sound choices and panel: ok")


if __name__ == "__main__":
    main()
