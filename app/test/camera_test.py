#!/usr/bin/python3
"""The camera's and the pointer's choices in the desktop program, driven through WebKitWebDriver on a virtual X
server.

Usage: camera_test.py PELLUMO_BINARY ARTEFACT_FOLDER

A take with one zoom and two clicks, written before these choices existed: its zoom keeps its fixed focus and its
style has them off. A person selects the zoom and ticks "Follow the pointer", turns "Click rings" on and picks a
colour, turns "Hide the pointer when still" on and "New zooms follow the pointer" on, then adds a zoom at the
playhead, which follows. Each change is in "project.json" and one undo step, and the page holds bit for bit the
track `pellumo track` builds. Screenshots of the panels and of a paused frame with a ring go to ARTEFACT_FOLDER.
"""
import json
import os
import sys

from selenium.webdriver.common.by import By

from rig import Program, check_page_track, make_take, read_project, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]
TAKE = "2025-03-07 10.00.00"


def prepare(library):
    folder = make_take(library, TAKE, seconds=5)
    with open(os.path.join(folder, "events.json")) as f:
        events = json.load(f)
    events["clicks"] = [{"t": 1.0, "x": 0.4, "y": 0.45, "button": "Left"},
                        {"t": 3.2, "x": 0.6, "y": 0.5, "button": "Right"}]
    with open(os.path.join(folder, "events.json"), "w") as f:
        json.dump(events, f)
    project = read_project(folder)
    project["zooms"] = [{"start": 0.5, "end": 2.5, "scale": 2.0, "x": 0.3, "y": 0.3}]
    with open(os.path.join(folder, "project.json"), "w") as f:
        json.dump(project, f, indent=2)


def main():
    with Program(BINARY, ARTEFACTS, prepare) as program:
        d, screens = program.driver, program.screens
        js = d.execute_script
        folder = os.path.join(program.library, TAKE)

        def check_box(text):
            """The check box labelled `text`: {checked}, or None while it is not shown."""
            return js("var text = arguments[0]; var l = Array.from(document.querySelectorAll('label.check'))"
                      ".find(function (l) { return l.textContent.trim() === text; });"
                      "return l ? {checked: l.querySelector('input').checked} : null", text)

        def tick(text):
            wait_for("the check box " + text, lambda: check_box(text) is not None)
            d.execute_script("var text = arguments[0]; Array.from(document.querySelectorAll('label.check'))"
                             ".find(function (l) { return l.textContent.trim() === text; }).querySelector('input')"
                             ".click()", text)

        wait_for("the take's editor", lambda: js("return !!(window.qx && window.qx.track)"))
        style = read_project(folder)["style"]
        # An older document: every new choice off.
        for text in ("New zooms follow the pointer", "Click rings", "Hide the pointer when still"):
            assert check_box(text) == {"checked": False}, (text, check_box(text))
        assert not any(style.get(k) for k in ("follow_new_zooms", "click_rings", "hide_still_pointer")), style

        # The zoom follows the pointer: a person picks its block on the timeline and ticks the box.
        d.find_element(By.CSS_SELECTOR, "#qx-timeline .zoom").click()
        wait_for("the zoom panel", lambda: check_box("Follow the pointer") == {"checked": False})
        screens.take("camera-zoom-panel-fixed")
        tick("Follow the pointer")
        wait_for("the zoom following in project.json", lambda: read_project(folder)["zooms"][0].get("follow") is True)
        assert check_box("Follow the pointer") == {"checked": True}
        screens.take("camera-zoom-panel-following")
        wait_for("the page's track", lambda: check_page_track(js, BINARY, folder) or True)
        def press(label):
            """Presses the transport's button `label` once it can be pressed."""
            find = ("var label = arguments[0]; var button = Array.from(document.querySelectorAll('.transport button'))"
                    ".find(function (b) { return b.textContent === label; });")
            wait_for(label + " enabled", lambda: js(find + "return !button.disabled", label))
            js(find + "button.click()", label)

        # One undo step takes it back.
        press("Undo")
        wait_for("the zoom fixed again", lambda: "follow" not in read_project(folder)["zooms"][0])
        press("Redo")
        wait_for("the zoom following again", lambda: read_project(folder)["zooms"][0].get("follow") is True)
        js("Array.from(document.querySelectorAll('.buttons button')).find(function (b) {"
           " return b.textContent === 'Done'; }).click()")

        # The style panel's switches.
        for text, key in (("Click rings", "click_rings"), ("Hide the pointer when still", "hide_still_pointer"),
                          ("New zooms follow the pointer", "follow_new_zooms")):
            tick(text)
            wait_for(key + " on in project.json", lambda: read_project(folder)["style"].get(key) is True)
            assert check_box(text) == {"checked": True}, text
        # The delay shows with its switch; the ring's colour is the platform's colour chooser's value.
        assert js("return Array.from(document.querySelectorAll('.slider, label, .field'))"
                  ".some(function (e) { return e.textContent.indexOf('1.5 s') >= 0; })"), "the delay"
        js("var i = document.querySelector('input[title=\"Ring colour…\"]'); i.value = '#ffcc00';"
           "i.dispatchEvent(new Event('input', {bubbles: true})); i.dispatchEvent(new Event('change', {bubbles: true}))")
        wait_for("the ring colour in project.json", lambda: read_project(folder)["style"].get("ring_color") == "#ffcc00")
        wait_for("the page's track", lambda: check_page_track(js, BINARY, folder) or True)
        assert js("return window.qx.track.ring_color") == "#ffcc00"

        # A paused frame with the first click's ring, inside the following zoom.
        js("window.qx.seek(1.1)")
        wait_for("the ring drawn", lambda: js("var r = document.getElementById('qx-ring');"
                                              "return r && r.style.display === 'block'"))
        ring = js("return window.qx.ringAt(33)")
        assert ring and ring[4] > 0.5, ring
        screens.take("camera-ring")

        # A zoom added at the playhead follows the pointer now.
        js("window.qx.seek(3.0)")
        wait_for("the playhead at 3 s", lambda: abs(js("return document.getElementById('qx-video').currentTime") - 3.0)
                 < 0.05)
        # The button adds at the playhead the application was told of, which comes with the page's next drawing.
        wait_for("the application told of the playhead", lambda: js("return Math.abs(window.qx.sent.t - 3.0) < 0.05"))
        press("+ Zoom")
        wait_for("a second zoom", lambda: len(read_project(folder)["zooms"]) == 2)
        assert read_project(folder)["zooms"][1].get("follow") is True, read_project(folder)["zooms"]
        wait_for("the page's track", lambda: check_page_track(js, BINARY, folder) or True)
        print("ok")


if __name__ == "__main__":
    main()
