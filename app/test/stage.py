"""The paused editor's stage against the export's frames: the stage photographed by the X server at one CSS pixel
per output pixel, the composer's frames, regions of a frame and their PSNR. Shared by the tests that hold the preview
to the export."""
import os
import subprocess
import time

import numpy as np

from rig import wait_for

# Numbers per frame in the track: the view, the pointer (u, v, opacity) and the click ring (u, v, radius, opacity).
STRIDE = 10


def psnr(a, b, mask=None):
    d = a.astype(np.float64) - b.astype(np.float64)
    if mask is not None:
        d = d[mask]
    mse = float(np.mean(d * d)) if d.size else 0.0
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def composer_frames(frames_tool, folder, numbers, work, width=1920, fps=30):
    out = os.path.join(work, os.path.basename(folder))
    os.makedirs(out, exist_ok=True)
    size = subprocess.run([frames_tool, folder, str(width), str(fps), out] + [str(n) for n in numbers],
                          check=True, capture_output=True, text=True).stdout.split()
    w, h = int(size[0]), int(size[1])
    return {n: np.fromfile(os.path.join(out, "%d.rgba" % n), np.uint8).reshape(h, w, 4)[:, :, :3] for n in numbers}


def regions(track, n, shape):
    """Masks of the regions of frame n, from the track the page was given (output pixels): the content, its edge, the
    background, and the pointer's and the click ring's neighbourhoods."""
    h, w = shape
    ys, xs = np.mgrid[0:h, 0:w]
    # Pixel centres against the content's rounded rectangle: signed distance to its border, outside positive.
    c, r = track["content"], track["radius"]
    cx, cy = c["x"] + c["w"] / 2, c["y"] + c["h"] / 2
    qx = np.abs(xs + 0.5 - cx) - (c["w"] / 2 - r)
    qy = np.abs(ys + 0.5 - cy) - (c["h"] / 2 - r)
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0)) + np.minimum(np.maximum(qx, qy), 0) - r
    frame = track["frames"][n * STRIDE:n * STRIDE + STRIDE]
    pointer = np.zeros(shape, bool)
    ring = np.zeros(shape, bool)
    if frame[9] > 0:
        rx, ry = c["x"] + c["w"] * frame[6], c["y"] + c["h"] * frame[7]
        height = c["w"] * track["pointer_scale"] / frame[2]
        reach = height * (frame[8] + 0.2) + 4
        ring = np.hypot(xs + 0.5 - rx, ys + 0.5 - ry) <= reach
    if frame[5] > 0:
        # The pointer's place in the view, in output pixels as the page places it.
        px, py = c["x"] + c["w"] * frame[3], c["y"] + c["h"] * frame[4]
        ph = c["w"] * track["pointer_scale"] / frame[2]
        k = ph / 28
        pointer[max(int(py - 4), 0):int(py + 28 * k + 5), max(int(px - 4), 0):int(px + 20 * k + 5)] = True
    ring &= ~pointer
    masks = {"content": (outside < -2) & ~pointer & ~ring, "edge": (np.abs(outside) <= 2) & ~pointer & ~ring,
             "background": (outside > 2) & ~pointer & ~ring, "pointer": pointer}
    if ring.any():
        masks["ring"] = ring
    return masks


def stage_at_one_to_one(d):
    """Sizes the window so that the stage is 1920 x 1080 CSS pixels on whole pixels; its rectangle in the page."""
    js = d.execute_script
    width, height = 2480, 1360
    for _ in range(8):
        d.set_window_size(width, height)
        time.sleep(0.5)
        rect = js("var r = document.getElementById('qx-stage').getBoundingClientRect();"
                  "return [r.left, r.top, r.width, r.height, window.devicePixelRatio]")
        x, y, w, h, ratio = rect
        assert ratio == 1, rect
        if w == 1920 and h == 1080 and x == int(x) and y == int(y):
            return int(x), int(y)
        width += 1920 - w if w != 1920 else 0
        height += 1080 - h if h < 1080 else (1 if y != int(y) else 0)
        width, height = int(round(width)), int(round(height))
    raise AssertionError("the stage is not 1920 x 1080 on whole pixels: %r" % rect)


def screenshot(display, path, screen):
    subprocess.run(["import", "-display", display, "-window", "root", "-depth", "8", "rgb:" + path], check=True)
    sw, sh = (int(v) for v in screen.split("x")[:2])
    return np.fromfile(path, np.uint8).reshape(sh, sw, 3)


def find_stage(screen, guess, reference, background):
    """Where the stage lies on the screen: the offset near `guess` at which the background matches best."""
    best = None
    gx, gy = guess
    for dy in range(-3, 4):
        for dx in range(-3, 4):
            x, y = gx + dx, gy + dy
            if x < 0 or y < 0:
                continue
            crop = screen[y:y + 1080, x:x + 1920]
            if crop.shape[:2] != (1080, 1920):
                continue
            figure = psnr(crop, reference, background)
            if best is None or figure > best[0]:
                best = (figure, x, y)
    return best[1], best[2]


def pause_at(d, n, fps=30):
    js = d.execute_script
    js("var v = document.getElementById('qx-video'); v.pause(); window.qx.seek(%r)" % (n / fps))
    wait_for("the video at frame %d" % n,
             lambda: js("var v = document.getElementById('qx-video');"
                        "return v.paused && !v.seeking && v.readyState >= 2 && Math.abs(v.currentTime - %r) < 1e-6"
                        % (n / fps)))
    # Two animation frames: the script has placed everything and the compositor has painted it.
    d.execute_async_script("var done = arguments[0]; requestAnimationFrame(function () {"
                           "requestAnimationFrame(function () { setTimeout(done, 300); }); });")
    time.sleep(0.5)


def save_png(picture, path):
    """An RGB picture as a PNG, to look at."""
    h, w = picture.shape[:2]
    subprocess.run(["convert", "-size", "%dx%d" % (w, h), "-depth", "8", "rgb:-", path], input=picture.tobytes(),
                   check=True)


class PausedStage:
    """The paused editor's stage as the screen shows it, at one CSS pixel per output pixel: sizes the window once,
    and finds the stage on the screen at the first frame against the composer's picture of it."""

    def __init__(self, program, work, screen_size):
        self.program, self.work, self.screen_size = program, work, screen_size
        self.page_origin = stage_at_one_to_one(program.driver)
        self.window = program.driver.get_window_rect()
        self.origin = None

    def at(self, n, track, reference, fps=30):
        """The stage paused at frame n and the regions of that frame."""
        pause_at(self.program.driver, n, fps)
        screen = screenshot(self.program.display, os.path.join(self.work, "screen.rgb"), self.screen_size)
        masks = regions(track, n, (1080, 1920))
        if self.origin is None:
            sx, sy = self.page_origin
            guess = (self.window["x"] + sx, self.window["y"] + sy)
            self.origin = find_stage(screen, guess, reference, masks["background"])
        ox, oy = self.origin
        return screen[oy:oy + 1080, ox:ox + 1920], masks

