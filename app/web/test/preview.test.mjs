// The preview script in a real browser: Chromium plays an H.264 clip while the script looks up a track.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import {
  CLIP_SECONDS, Preview, launchBrowser, makeClip, makeFolder, makeTrack, numbers, scriptText, startServer,
} from "./harness.mjs";

let folder, server, url, browser;

before(async () => {
  folder = await makeFolder();
  const clip = await makeClip(folder);
  ({ server, url } = await startServer(clip));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

function open(track = makeTrack(), options = {}) {
  return Preview.started(browser.context, url, track, options);
}

function close(preview) {
  return preview.close();
}

function near(actual, expected, message, tolerance = 1e-3) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${message}: ${actual} is not ${expected}`);
}

// Stage pixels per output pixel: the test page's stage is 480 pixels wide for a 1920-pixel track.
const STAGE = 0.25;

// Every number of frame i is linear in i, so the interpolated value at frame position f is the same line at f.
const linear = (f) => [f / 10000, f / 20000, 1 - f / 5000, 0.1 + f / 1000, 0.05 + f / 2000, 1];

// The pointer's output pixels for a frame of a track made by makeTrack: its content box is 115.2, 64.8, 1689.6 x
// 950.4 output pixels, its pointer scale 0.018.
const pointerPixels = ([, , size, u, v]) => [115.2 + 1689.6 * u, 64.8 + 950.4 * v, (1689.6 * 0.018) / size];

describe("looking up the track", () => {
  test("duration covers the whole recording, cuts included, and seeks are clamped to it", async () => {
    const preview = await open(makeTrack({ seconds: 10, skips: [[2, 5]] }));
    assert.equal(await preview.run("window.qx.track.frames.length / 10"), 301);
    assert.equal(await preview.run("window.qx.duration()"), 10);
    for (const [target, expected] of [[4.5, 4.5], [25, 10], [-3, 0]]) {
      await preview.seek(target);
      near(await preview.video("currentTime"), expected, `seek(${target})`);
    }
    await close(preview);
  });

  test("the camera and pointer are interpolated between neighbouring frames, the last frame repeating", async () => {
    const preview = await open(makeTrack({ seconds: 10, frame: linear }));
    const last = 300;
    // Video times past the track's end (the clip is longer) hold the last frame.
    for (const t of [0.001, 1.25, 4.01, 9.99, 10, 12.5]) {
      await preview.run(`document.getElementById("qx-video").currentTime = ${t}`);
      await preview.frames();
      const f = Math.min(t * 30, last);
      const [x, y, size] = linear(f);
      // The pointer is placed at the two neighbouring frames, then between them: its height is not linear in f.
      const i = Math.floor(f);
      const from = pointerPixels(linear(i));
      const to = pointerPixels(linear(Math.min(i + 1, last)));
      const [px, py, ph] = from.map((a, n) => a + (to[n] - a) * (f - i));

      // The 64 x 36 video box is scaled onto the content box (1689.6 x 950.4 output pixels, a quarter of them on
      // the stage) at the view's size, and moved so that the view's corner lands on the content's.
      const [sx, , , sy, tx, ty] = numbers(await preview.style("qx-video", "transform"));
      near(sx, (1689.6 * STAGE) / (size * 64), `scale across at ${t}`);
      near(sy, (950.4 * STAGE) / (size * 36), `scale down at ${t}`);
      near(tx, -x * 64 * sx, `translation x at ${t}`);
      near(ty, -y * 36 * sy, `translation y at ${t}`);

      assert.equal(await preview.style("qx-cursor", "display"), "block", `pointer at ${t}`);
      const [left, top, scale] = numbers(await preview.style("qx-cursor", "transform"));
      near(left, px * STAGE, `pointer x at ${t}`);
      near(top, py * STAGE, `pointer y at ${t}`);
      near(scale, (ph * STAGE) / 28, `pointer height at ${t}`);
    }
    // 1.25 s at 30 frames per second lies halfway between frames 37 and 38.
    await preview.seek(1.25);
    near(numbers(await preview.style("qx-cursor", "transform"))[0], pointerPixels(linear(37.5))[0] * STAGE,
      "pointer halfway");
    await close(preview);
  });

  test("the camera's view fills the content box and the pointer lands on its output position", async () => {
    // A view of the source's middle, half its size, magnified twice; the pointer in the view's middle, which is
    // the output's centre.
    const preview = await open(makeTrack({ seconds: 2, frame: () => [0.25, 0.25, 0.5, 0.5, 0.5, 1] }));
    await preview.seek(1);
    const boxes = await preview.page.evaluate(() => Object.fromEntries(["qx-stage", "qx-content", "qx-video", "qx-cursor"]
      .map((id) => [id, document.getElementById(id).getBoundingClientRect().toJSON()])));
    // The content box of the track (115.2, 64.8, 1689.6 x 950.4 output pixels) on the stage: the video's size to a
    // hundredth of a pixel; its place to a 64th, to which the engine rounds the content box it is placed in.
    const stage = boxes["qx-stage"];
    const content = { left: stage.left + 115.2 * STAGE, top: stage.top + 64.8 * STAGE, width: 1689.6 * STAGE,
      height: 950.4 * STAGE };
    const video = boxes["qx-video"];
    near(video.width, content.width * 2, "magnified width", 0.01);
    near(video.height, content.height * 2, "magnified height", 0.01);
    near(video.left, content.left - 0.25 * video.width, "view's left edge at the content's", 1 / 64);
    near(video.top, content.top - 0.25 * video.height, "view's top edge at the content's", 1 / 64);
    const cursor = boxes["qx-cursor"];
    near(cursor.left - stage.left, 960 / 4, "pointer x", 0.01);
    near(cursor.top - stage.top, 540 / 4, "pointer y", 0.01);
    near(cursor.height, (1689.6 * 0.018) / 0.5 / 4, "pointer height", 0.01);
    await close(preview);
  });

  test("a track taken as the bytes of 32-bit floats, then patched where edits changed it", async () => {
    // Packed as the application packs them: the frame count, then each of the ten numbers of every frame in turn,
    // as one run when every frame has the same bits, else written out.
    const bytes = (numbers) => {
      const bits = new Uint32Array(new Float32Array(numbers).buffer);
      const count = bits.length / 10;
      const words = [count];
      for (let n = 0; n < 10 && count > 0; n++) {
        const column = Array.from({ length: count }, (_, f) => bits[f * 10 + n]);
        if (column.every((b) => b === column[0])) words.push(0x80000000 + count, column[0]);
        else words.push(count, ...column);
      }
      return Buffer.from(new Uint32Array(words).buffer).toString("base64");
    };
    const { frames, ...head } = makeTrack({ seconds: 10, frame: linear });
    // The engine's own base64 reader when it has one, and the page's fallback without.
    for (const decoder of ["engine", "fallback"]) {
      const preview = await open();
      if (decoder === "fallback") await preview.run("delete Uint8Array.fromBase64");
      const call = (name, ...args) => preview.run(`window.qx.${name}(${args.map((a) => JSON.stringify(a)).join(",")})`);
      await call("loadTrack", 7, head, bytes(frames));
      assert.deepEqual(await preview.run("Array.from(window.qx.track.frames)"), Array.from(new Float32Array(frames)));
      assert.equal(await preview.run("window.qx.duration()"), 10);

      // Frames 100 to 109 change; the rest stay, and the pointer is drawn from the new numbers.
      const span = Array.from({ length: 10 }, () => [0, 0, 1, 0.25, 0.5, 1, 0, 0, 0, 0]).flat();
      await call("patchTrack", 7, 8, { ...head, radius: 3 }, 100, bytes(span));
      const expected = new Float32Array(frames);
      expected.set(span, 1000);
      assert.deepEqual(await preview.run("Array.from(window.qx.track.frames)"), Array.from(expected), decoder);
      assert.equal(await preview.run("window.qx.track.radius"), 3);
      await preview.seek(104.5 / 30);
      near(numbers(await preview.style("qx-cursor", "transform"))[0], (115.2 + 1689.6 * 0.25) * STAGE,
        `pointer from the patch (${decoder})`);

      // Padding and pointer size come as a head alone, with no frames: the pointer follows the new content box
      // and scale.
      const padded = { ...head, radius: 3, content: { x: 200, y: 100, w: 1520, h: 855 }, pointer_scale: 0.036 };
      await call("patchTrack", 8, 9, padded, 0, bytes([]));
      await preview.frames();
      const [left, top, scale] = numbers(await preview.style("qx-cursor", "transform"));
      near(left, (200 + 1520 * 0.25) * STAGE, `padded pointer x (${decoder})`);
      near(top, (100 + 855 * 0.5) * STAGE, `padded pointer y (${decoder})`);
      near(scale, (1520 * 0.036 * STAGE) / 28, `larger pointer (${decoder})`);

      // A patch made for a track the page no longer holds changes nothing.
      await call("patchTrack", 7, 10, head, 0, bytes([1, 1, 1, 1, 1, 1]));
      assert.equal(await preview.run("window.qx.track.version"), 9);
      assert.equal(await preview.run("window.qx.track.frames[0]"), 0);
      assert.deepEqual(preview.errors, ["preview: a track patch for another track"]);
      preview.errors.length = 0;
      await close(preview);
    }
  });

  test("the pointer shows only when both neighbouring frames show it", async () => {
    const hidden = new Set([38, 50]);
    const frame = (i) => (hidden.has(i) ? [0, 0, 1, 0, 0, 0] : [0, 0, 1, 0.5, 0.5, 1]);
    const preview = await open(makeTrack({ seconds: 10, frame }));
    const cases = [[36.5, "block"], [37.5, "none"], [38.5, "none"], [39.5, "block"], [49.5, "none"], [50.5, "none"],
      [51.5, "block"]];
    for (const [f, display] of cases) {
      await preview.seek(f / 30);
      assert.equal(await preview.style("qx-cursor", "display"), display, `frame position ${f}`);
    }
    // A shown pointer is placed at its own frame, never somewhere between a hidden frame's zeros and it.
    await preview.seek(36.5 / 30);
    near(numbers(await preview.style("qx-cursor", "transform"))[0], 960 * STAGE, "pointer x");
    await close(preview);
  });

  test("the content box, corners, shadow and stage shape follow the track's output", async () => {
    const shadow = { dy: 12.96, sigma: 21.6, alpha: 0.45 };
    const preview = await open(makeTrack({ seconds: 2, shadow }));
    const style = (id, p) => preview.style(id, p);
    assert.equal(await preview.page.evaluate(() =>
      document.getElementById("qx-stage").style.getPropertyValue("--ratio")), String(1920 / 1080));
    assert.equal(await style("qx-stage", "aspectRatio"), "1920 / 1080");
    for (const [p, expected] of [["left", 6], ["top", 6], ["width", 88], ["height", 88]]) {
      near(numbers(await style("qx-content", p))[0], expected, `content ${p}`);
    }
    const [rx, ry] = numbers(await style("qx-content", "borderRadius"));
    near(rx, (16.2 / 1689.6) * 100, "corner radius across");
    near(ry, (16.2 / 950.4) * 100, "corner radius down");
    // The stage is 480 pixels wide for a 1920-pixel output: a quarter.
    assert.deepEqual(numbers(await style("qx-content", "boxShadow")), [0, 0, 0, 0.45, 0, 3.24, 10.8]);

    await preview.setTrack(makeTrack({ seconds: 2, shadow: null }));
    await preview.frames();
    assert.equal(await style("qx-content", "boxShadow"), "none");
    await close(preview);
  });

  test("while another take opens, nothing of the stage shows until its track is in", async () => {
    const preview = await open(makeTrack({ seconds: 10, frame: linear }));
    const visibility = () => preview.page.evaluate(() => getComputedStyle(document.getElementById("qx-stage")).visibility);
    await preview.seek(1);
    assert.equal(await visibility(), "visible");

    await preview.run("window.qx.awaitTrack()");
    assert.equal(await visibility(), "hidden", "at once, before the page paints again");
    assert.equal(await preview.run("window.qx.track"), null);
    assert.equal(await preview.run("window.qx.duration()"), 0);
    // The new take's document brings a fresh stage, as a patch may; it stays hidden too.
    await preview.page.evaluate(() => {
      const stage = document.getElementById("qx-stage");
      const fresh = stage.cloneNode(true);
      fresh.removeAttribute("style");
      stage.replaceWith(fresh);
    });
    await preview.frames();
    assert.equal(await visibility(), "hidden");
    const cursorTransform = await preview.style("qx-cursor", "transform");
    await preview.seek(2);
    assert.equal(await preview.style("qx-cursor", "transform"), cursorTransform, "nothing is drawn meanwhile");

    // The track comes: the stage shows its frame.
    await preview.setTrack(makeTrack({ seconds: 10, frame: () => [0, 0, 1, 0.5, 0.5, 1] }));
    await preview.frames();
    assert.equal(await visibility(), "visible");
    near(numbers(await preview.style("qx-cursor", "transform"))[0], 960 * STAGE, "the new track's pointer");
    await close(preview);
  });

  test("elements a patch of the page re-creates are laid out again, and missing ones are skipped", async () => {
    const preview = await open(makeTrack({ seconds: 2 }));
    await preview.page.evaluate(() => {
      document.getElementById("qx-content").style.cssText = "";
      const cursor = document.getElementById("qx-cursor");
      cursor.replaceWith(cursor.cloneNode(true));
      // As the UI layer says after each patch.
      document.dispatchEvent(new Event("pellumo-patched"));
    });
    await preview.frames();
    near(numbers(await preview.style("qx-content", "left"))[0], 6, "content left after re-creation");
    assert.equal(await preview.style("qx-cursor", "display"), "none");
    await close(preview);

    const bare = await open(makeTrack({ seconds: 2 }), { page: "/bare" });
    await bare.seek(1.5);
    const ticks = await bare.messages();
    near(ticks.at(-1).t, 1.5, "tick without the other elements");
    await close(bare);
  });
});

describe("playing and skipping cuts", () => {
  test("a paused video shows a cut, and playing from inside it jumps to the cut's end", async () => {
    const preview = await open(makeTrack({ skips: [[1, 30]] }));
    await preview.seek(1.2);
    await preview.frames(5);
    near(await preview.video("currentTime"), 1.2, "paused inside the cut");

    await preview.page.keyboard.press("Space");
    await preview.page.waitForFunction(() => window.sent.some((m) => JSON.parse(m).playing));
    // The jump happens before the first playing frame is reported, so the video never plays the cut.
    const firstPlaying = (await preview.messages()).find((m) => m.playing);
    assert.equal(firstPlaying.t, 30);
    assert.ok((await preview.video("currentTime")) >= 30);
    // And it plays on from there rather than being held at the cut's end.
    await preview.page.waitForFunction(() => document.getElementById("qx-video").currentTime > 30.3);
    await preview.run("window.qx.toggle()");
    await close(preview);
  });

  test("a cut that ends at the end of the recording pauses the video instead", async () => {
    const preview = await open(makeTrack({ skips: [[60, CLIP_SECONDS - 0.005]] }));
    await preview.seek(61);
    await preview.page.keyboard.press("Space");
    await preview.frames(5);
    assert.equal(await preview.video("paused"), true);
    assert.ok((await preview.video("currentTime")) < 62);
    assert.ok(!(await preview.messages()).some((m) => m.playing), "never reported as playing");
    await close(preview);
  });

  test("ticks report the playhead at most once per 0.1 s of movement or change of playing", async () => {
    const preview = await open(makeTrack({ seconds: 10 }));
    await preview.frames();
    // The timeline's view is told as well, once; only the ticks count here.
    const ticks = async () => (await preview.messages()).filter((m) => m.kind === "tick");
    const raw = (await preview.rawMessages()).filter((m) => m.startsWith('{"kind":"tick"'));
    assert.equal(raw.length, 1);
    assert.match(raw[0], /^\{"kind":"tick","t":[0-9.e-]+,"playing":false\}$/);

    await preview.seek(0.05);
    assert.equal((await ticks()).length, 1, "a small movement is not reported");
    await preview.seek(0.5);
    assert.deepEqual((await ticks()).at(-1), { kind: "tick", t: 0.5, playing: false });

    const lastTick = () => window.sent.map((m) => JSON.parse(m)).filter((m) => m.kind === "tick").at(-1);
    await preview.page.keyboard.press("Space");
    await preview.page.waitForFunction(`(${lastTick})().playing === true`);
    await preview.page.keyboard.press("Space");
    await preview.page.waitForFunction(`(${lastTick})().playing === false`);
    await close(preview);
  });
});

describe("a new video's first play", () => {
  // The page with the script and a track, and what the video does at its first play: nothing more, the user's Play,
  // or a seek.
  async function firstPlay(then) {
    const preview = await Preview.open(browser.context, url);
    await preview.run(`window.firstPlay = null; document.getElementById("qx-video").addEventListener("play", function (e) {
      if (window.firstPlay) return;
      window.firstPlay = { muted: e.target.muted, opacity: e.target.style.opacity };
      ${then}
    });`);
    // The script, its channel and a track in one go: the first play may begin as the script is installed.
    await preview.run(scriptText + "\nwindow.sent = []; window.qx.send = function (m) { window.sent.push(JSON.stringify(m)); };" +
      "window.qx.setTrack(" + JSON.stringify(makeTrack({ seconds: 10 })) + ");");
    return preview;
  }

  const video = (preview) => preview.page.evaluate(() => {
    const v = document.getElementById("qx-video");
    return { paused: v.paused, muted: v.muted, t: v.currentTime, warmed: v.dataset.warmed, seeking: v.seeking };
  });

  test("runs unheard and out of sight, reported as paused, and goes back to where it began", async () => {
    const preview = await firstPlay("");
    await preview.page.waitForFunction(() => {
      const v = document.getElementById("qx-video");
      return v.dataset.warmed === "1" && v.paused && !v.seeking;
    });
    assert.deepEqual(await preview.page.evaluate(() => window.firstPlay), { muted: true, opacity: "0" });
    const after = await video(preview);
    near(after.t, 0.001, "back at the first picture");
    assert.equal(after.muted, false);
    assert.equal(await preview.style("qx-video", "opacity"), "", "in sight again");
    assert.ok(!(await preview.messages()).some((m) => m.playing), "never reported as playing");
    await close(preview);
  });

  test("the user's Play meanwhile plays on, heard; a seek meanwhile is where it stays", async () => {
    const played = await firstPlay("window.qx.toggle();");
    await played.page.waitForFunction(() => JSON.parse(window.sent.at(-1)).playing === true);
    await played.page.waitForFunction(() => document.getElementById("qx-video").currentTime > 0.5);
    assert.deepEqual(await played.page.evaluate(() => window.firstPlay), { muted: true, opacity: "0" });
    const playing = await video(played);
    assert.equal(playing.paused, false);
    assert.equal(playing.muted, false);
    assert.equal(playing.warmed, "1");
    await played.run("window.qx.toggle()");
    await close(played);

    const sought = await firstPlay("window.qx.seek(5);");
    await sought.page.waitForFunction(() => {
      const v = document.getElementById("qx-video");
      return v.dataset.warmed === "1" && v.paused && !v.seeking;
    });
    await sought.frames(5);
    const after = await video(sought);
    near(after.t, 5, "at the seek");
    assert.equal(after.paused, true);
    assert.equal(after.muted, false);
    await close(sought);
  });
});

describe("drawing only when something moves", () => {
  test("a paused stage left alone asks for no frames; a seek, a track or a patch draws it once; playing, every frame", async () => {
    const preview = await Preview.open(browser.context, url);
    // Counts the animation frames the script asks for its drawing.
    await preview.run("window.asked = 0; var ask = window.requestAnimationFrame;" +
      "window.requestAnimationFrame = function (f) { if (window.qx && f === window.qx.draw) window.asked++; return ask.call(window, f); };");
    await preview.install();
    await preview.openChannel();
    await preview.setTrack(makeTrack({ seconds: 10 }));
    await preview.ready();
    await preview.frames(5);
    const asked = async () => {
      const n = await preview.page.evaluate(() => window.asked);
      await preview.run("window.asked = 0");
      return n;
    };
    await asked();
    await preview.frames(30);
    assert.equal(await asked(), 0, "paused and untouched");

    await preview.seek(2);
    assert.ok((await asked()) >= 1, "a seek draws");
    assert.equal(await preview.page.evaluate(() => document.getElementById("qx-time").textContent), "0:02");
    await preview.frames(30);
    assert.equal(await asked(), 0, "nothing after the seek");

    await preview.setTrack(makeTrack({ seconds: 10, skips: [[0, 1]] }));
    await preview.frames(2);
    assert.equal(await asked(), 1, "a new track draws once");
    assert.equal(await preview.page.evaluate(() => document.getElementById("qx-time").textContent), "0:01");
    await preview.page.evaluate(() => {
      for (let i = 0; i < 5; i++) document.dispatchEvent(new Event("pellumo-patched"));
    });
    await preview.frames(2);
    assert.equal(await asked(), 1, "patches in one frame draw once");

    await preview.page.keyboard.press("Space");
    await preview.page.waitForFunction(() => !document.getElementById("qx-video").paused);
    await asked();
    await preview.frames(20);
    assert.ok((await asked()) >= 15, "playing draws every frame");
    await preview.page.keyboard.press("Space");
    await preview.page.waitForFunction(() => document.getElementById("qx-video").paused);
    await preview.frames(5);
    await asked();
    await preview.frames(30);
    assert.equal(await asked(), 0, "paused again");
    await close(preview);
  });
});

describe("the time label and the playhead", () => {
  test("the label shows the exported time, leaving out the cuts before the playhead", async () => {
    const cases = [
      { t: 0, skips: [], label: "0:00" },
      { t: 10, skips: [[2, 5]], label: "0:07" },
      { t: 65.4, skips: [], label: "1:05" },
      { t: 0.5, skips: [[0.2, 1]], label: "0:00" },
      { t: 12.5, skips: [[2, 5], [10, 20]], label: "0:07" },
      { t: 3.5, skips: [[0.2, 1]], label: "0:02" },
      { t: 69.9, skips: [[1, 2], [3, 4]], label: "1:07" },
      { t: 4.5, skips: [[3, 4], [1, 2]], label: "0:02" },
    ];
    const preview = await open();
    for (const { t, skips, label } of cases) {
      await preview.setTrack(makeTrack({ skips }));
      await preview.seek(t);
      assert.equal(await preview.page.textContent("#qx-time"), label, `t=${t} skips=${JSON.stringify(skips)}`);
    }
    await close(preview);
  });

  test("the playhead sits at the share of the whole recording", async () => {
    const preview = await open();
    await preview.seek(35);
    near(numbers(await preview.style("qx-playhead", "left"))[0], 50, "halfway");
    // A track of one frame has no length: the playhead stays at the start.
    await preview.setTrack(makeTrack({ seconds: 0 }));
    await preview.run(`document.getElementById("qx-video").currentTime = 3`);
    await preview.frames();
    assert.equal(await preview.style("qx-playhead", "left"), "0%");
    await close(preview);
  });
});

describe("keys", () => {
  test("Space plays and pauses without pressing the focused button", async () => {
    const preview = await open();
    await preview.page.focus("#play");
    await preview.page.keyboard.press("Space");
    await preview.page.waitForFunction(() => !document.getElementById("qx-video").paused);
    await preview.page.keyboard.press("Space");
    await preview.page.waitForFunction(() => document.getElementById("qx-video").paused);
    assert.equal(await preview.page.evaluate(() => window.clicks), 0);
    assert.ok((await preview.page.evaluate(() => window.keys)).every((k) => k.prevented));
    assert.ok(!(await preview.messages()).some((m) => m.kind === "key"));
    await close(preview);
  });

  test("arrows step the video by 1 s, or 5 s with Shift, within the recording", async () => {
    const preview = await open();
    await preview.seek(10);
    const steps = [["ArrowRight", 11], ["Shift+ArrowRight", 16], ["ArrowLeft", 15], ["Shift+ArrowLeft", 10]];
    for (const [key, expected] of steps) {
      await preview.page.keyboard.press(key);
      near(await preview.video("currentTime"), expected, key);
    }
    await preview.seek(0.5);
    await preview.page.keyboard.press("ArrowLeft");
    near(await preview.video("currentTime"), 0, "clamped at the start");
    await preview.seek(CLIP_SECONDS - 2);
    await preview.page.keyboard.press("Shift+ArrowRight");
    near(await preview.video("currentTime"), CLIP_SECONDS, "clamped at the end");
    const keys = await preview.page.evaluate(() => window.keys);
    assert.ok(keys.filter((k) => k.code.startsWith("Arrow")).every((k) => k.prevented));
    // Shift on its own is an ordinary key for the application; the arrows never reach it.
    const sent = (await preview.messages()).filter((m) => m.kind === "key").map((m) => m.key);
    assert.deepEqual([...new Set(sent)], ["Shift"]);
    await close(preview);
  });

  test("other keys go to the application with their modifiers", async () => {
    const preview = await open();
    await preview.page.focus("#play");
    for (const key of ["z", "Control+z", "Control+Shift+Z", "Shift+Z", "Meta+z", "Delete", "Backspace", "Escape"]) {
      await preview.page.keyboard.press(key);
    }
    const modifiers = new Set(["Control", "Shift", "Meta"]);
    const sent = (await preview.messages()).filter((m) => m.kind === "key" && !modifiers.has(m.key));
    assert.deepEqual(sent, [
      { kind: "key", key: "z", cmd: false, shift: false },
      { kind: "key", key: "z", cmd: true, shift: false },
      { kind: "key", key: "Z", cmd: true, shift: true },
      { kind: "key", key: "Z", cmd: false, shift: true },
      { kind: "key", key: "z", cmd: true, shift: false },
      { kind: "key", key: "Delete", cmd: false, shift: false },
      { kind: "key", key: "Backspace", cmd: false, shift: false },
      { kind: "key", key: "Escape", cmd: false, shift: false },
    ]);
    assert.match((await preview.rawMessages()).find((m) => m.includes('"key"')), /^\{"kind":"key",/);
    const keys = await preview.page.evaluate(() => window.keys);
    assert.ok(!keys.find((k) => k.code === "KeyZ").prevented, "the page keeps its own handling of letters");
    await close(preview);
  });

  test("keys typed into a text field stay there", async () => {
    const preview = await open();
    await preview.page.focus("#name");
    await preview.page.keyboard.type("z z");
    await preview.page.keyboard.press("Delete");
    await preview.page.keyboard.press("ArrowLeft");
    assert.equal(await preview.page.inputValue("#name"), "z z");
    assert.equal(await preview.video("paused"), true);
    assert.ok(!(await preview.messages()).some((m) => m.kind === "key"));
    await close(preview);
  });

  test("a focused slider or checkbox keeps only its own keys; the rest are the editor's", async () => {
    const preview = await open();
    await preview.page.evaluate(() => {
      document.body.insertAdjacentHTML("beforeend",
        '<input id="slider" type="range" min="0" max="100" value="50"><input id="box" type="checkbox">');
    });
    const modifiers = new Set(["Control", "Shift", "Meta"]);
    const cases = [
      // focused control, key, what the application receives, whether the video plays afterwards
      ["#slider", "z", [{ kind: "key", key: "z", cmd: false, shift: false }], false],
      ["#slider", "Control+z", [{ kind: "key", key: "z", cmd: true, shift: false }], false],
      ["#slider", "ArrowRight", [], false],
      ["#slider", "Home", [], false],
      ["#slider", "PageUp", [], false],
      ["#slider", "Space", [], true],
      ["#box", "Control+Shift+Z", [{ kind: "key", key: "Z", cmd: true, shift: true }], true],
      ["#box", "Space", [], true],
      ["#box", "Delete", [{ kind: "key", key: "Delete", cmd: false, shift: false }], true],
    ];
    for (const [control, key, expected, playing] of cases) {
      await preview.run("window.sent = []");
      await preview.page.focus(control);
      await preview.page.keyboard.press(key);
      const sent = (await preview.messages()).filter((m) => m.kind === "key" && !modifiers.has(m.key));
      assert.deepEqual(sent, expected, `${key} on ${control}`);
      assert.equal(await preview.video("paused"), !playing, `${key} on ${control}`);
      // The slider's keys move the slider, not the playhead.
      if (!playing) assert.ok((await preview.video("currentTime")) < 0.5, `${key} on ${control} moved the video`);
    }
    assert.notEqual(await preview.page.inputValue("#slider"), "50");
    assert.equal(await preview.page.isChecked("#box"), true, "Space ticked the checkbox");
    await close(preview);
  });

  test("without a channel keys go nowhere and nothing fails", async () => {
    const preview = await Preview.open(browser.context, url);
    await preview.install();
    await preview.setTrack(makeTrack());
    await preview.ready();
    await preview.page.keyboard.press("z");
    await preview.frames();
    await preview.openChannel();
    await preview.page.keyboard.press("Escape");
    await preview.frames();
    const keys = (await preview.messages()).filter((m) => m.kind === "key");
    assert.deepEqual(keys, [{ kind: "key", key: "Escape", cmd: false, shift: false }]);
    await close(preview);
  });
});

describe("scrubbing on the timeline", () => {
  async function timelineBox(preview) {
    return preview.page.evaluate(() => {
      const box = document.getElementById("qx-timeline").getBoundingClientRect();
      return { x: box.left, y: box.top + box.height / 2, w: box.width };
    });
  }

  test("a drag on the timeline moves the video with the pointer until release", async () => {
    const preview = await open();
    const { mouse } = preview.page;
    const box = await timelineBox(preview);
    const at = (share) => box.x + box.w * share;

    await mouse.move(at(0.25), box.y);
    await mouse.down();
    near(await preview.video("currentTime"), 0.25 * CLIP_SECONDS, "pointer down", 0.2);
    await mouse.move(at(0.1), box.y + 200);
    near(await preview.video("currentTime"), 0.1 * CLIP_SECONDS, "moved, also below the timeline", 0.2);
    await mouse.move(box.x + box.w + 100, box.y);
    near(await preview.video("currentTime"), CLIP_SECONDS, "past the end");
    await mouse.move(at(0.4), box.y);
    await mouse.up();
    const released = await preview.video("currentTime");
    near(released, 0.4 * CLIP_SECONDS, "released", 0.2);
    await mouse.move(at(0.9), box.y);
    assert.equal(await preview.video("currentTime"), released, "no scrubbing after release");
    await preview.frames();
    near(numbers(await preview.style("qx-playhead", "left"))[0], 40, "playhead follows", 0.3);
    await close(preview);
  });

  test("pointer downs on zoom and cut blocks, or off the timeline, leave the video alone", async () => {
    const preview = await open();
    await preview.seek(3);
    for (const selector of [".zoom", ".zoom-label", ".cut", "#qx-stage"]) {
      await preview.page.hover(selector);
      await preview.page.mouse.down();
      const box = await timelineBox(preview);
      await preview.page.mouse.move(box.x + 10, box.y);
      await preview.page.mouse.up();
      near(await preview.video("currentTime"), 3, selector);
    }
    await close(preview);
  });
});

describe("the timeline: trims, zoom and ruler", () => {
  const trims = async (preview) => (await preview.messages()).filter((m) => m.kind === "trim");

  async function handleBox(preview, edge) {
    return preview.page.evaluate((e) => {
      const box = document.querySelector(`.trim-handle.${e}`).getBoundingClientRect();
      const line = document.getElementById("qx-timeline").getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2, left: line.left, w: line.width };
    }, edge);
  }

  test("a trim handle sends its time while dragged and once more on release, keeping where it was gripped", async () => {
    const preview = await open();
    const { mouse } = preview.page;
    const start = await handleBox(preview, "start");
    // Gripped 4 pixels right of the trimmed time (the handle's left edge): moves keep that distance.
    await mouse.move(start.x, start.y);
    await mouse.down();
    assert.deepEqual(await trims(preview), [], "a press alone sends nothing");
    await mouse.move(start.x + start.w * 0.25, start.y + 100);
    await mouse.move(start.x + start.w * 0.3, start.y);
    await mouse.up();
    const sent = await trims(preview);
    assert.deepEqual(sent.map((m) => [m.edge, m.done]), [["start", false], ["start", false], ["start", true]]);
    near(sent[0].t, 0.25 * CLIP_SECONDS, "first move", 0.01);
    near(sent[2].t, 0.3 * CLIP_SECONDS, "release", 0.01);
    near(await preview.video("currentTime"), 0.3 * CLIP_SECONDS, "the preview shows the new start", 0.2);

    // Beyond the end of the timeline the time stops at the end; a press and release without a move sends nothing.
    const end = await handleBox(preview, "end");
    await mouse.move(end.x, end.y);
    await mouse.down();
    await mouse.move(end.x + 300, end.y);
    await mouse.up();
    const last = (await trims(preview)).pop();
    assert.deepEqual([last.edge, last.t, last.done], ["end", CLIP_SECONDS, true]);
    const count = (await trims(preview)).length;
    await mouse.move(end.x, end.y);
    await mouse.down();
    await mouse.up();
    assert.equal((await trims(preview)).length, count);
    await close(preview);
  });

  // The ruler's labels and its step, the timeline's width and the time at the scroller's pixel `x`.
  async function timeline(preview, x = 300) {
    await preview.frames(2);
    return preview.page.evaluate((at) => {
      const scroller = document.getElementById("qx-timeline-scroll");
      const width = document.getElementById("qx-timeline").getBoundingClientRect().width;
      const ruler = document.getElementById("qx-ruler");
      return {
        width,
        scroll: scroller.scrollLeft,
        time: ((scroller.scrollLeft + at) / width) * window.qx.duration(),
        step: Number(ruler.dataset.step),
        labels: [...ruler.querySelectorAll(".tick")].map((t) => t.textContent),
      };
    }, x);
  }

  test("Ctrl and the wheel zoom around the pointer, the wheel scrolls, and the ruler's step suits the scale", async () => {
    const preview = await open();
    const { mouse, keyboard } = preview.page;
    const whole = await timeline(preview);
    assert.equal(whole.width, 600);
    // 600 pixels for 70 s: a label every 10 s.
    assert.equal(whole.step, 10);
    assert.deepEqual(whole.labels, ["0:00", "0:10", "0:20", "0:30", "0:40", "0:50", "1:00", "1:10"]);

    const box = await handleBox(preview, "start");
    await mouse.move(box.left + 200, box.y);
    const before = await timeline(preview, 200);
    await keyboard.down("Control");
    await mouse.wheel(0, -500);
    await keyboard.up("Control");
    await preview.page.waitForFunction(() => window.qx.timelineZoom > 1);
    const zoomed = await timeline(preview, 200);
    near(zoomed.width, 600 * Math.exp(1), "zoomed in by e", 1);
    near(zoomed.time, before.time, "the time under the pointer stays", 0.05);
    assert.equal(zoomed.step, 5);
    assert.ok(zoomed.labels.includes("0:05") && zoomed.labels.includes("0:25"), zoomed.labels.join(" "));

    await mouse.wheel(0, 200);
    await preview.page.waitForFunction((s) => document.getElementById("qx-timeline-scroll").scrollLeft > s, zoomed.scroll);
    assert.equal((await timeline(preview)).width, zoomed.width, "the wheel alone scrolls");

    // The most: 400 pixels a second, with tenths on the ruler; the least shows the whole take.
    await preview.run("window.qx.zoomTimeline(1000)");
    const most = await timeline(preview);
    near(most.width, CLIP_SECONDS * 400, "the most zoom", 1);
    assert.equal(most.step, 0.2);
    assert.ok(most.labels.every((l) => /^\d+:\d\d\.\d$/.test(l)), most.labels.slice(0, 5).join(" "));
    assert.ok(most.labels.length < 60, "ticks only around what is in view: " + most.labels.length);
    await preview.run("window.qx.zoomTimeline(0)");
    const fit = await timeline(preview);
    assert.deepEqual([fit.width, fit.scroll, fit.step], [600, 0, 10]);
    await close(preview);
  });

  // The application draws the blocks near the view only: it hears where the view is, once it has moved by a
  // quarter of its width or changed its scale, and not at every pixel of a scroll.
  test("the timeline tells the application what its view shows as it zooms and scrolls", async () => {
    const preview = await open();
    const views = async () => (await preview.messages()).filter((m) => m.kind === "view");
    await preview.frames(2);
    const fit = await views();
    assert.equal(fit.length, 1, JSON.stringify(fit));
    assert.deepEqual(fit[0], { kind: "view", from: 0, to: CLIP_SECONDS, pixels: 600 });

    await preview.run("window.qx.zoomTimeline(4)");
    await preview.frames(2);
    const zoomed = (await views()).pop();
    near(zoomed.to - zoomed.from, CLIP_SECONDS / 4, "a quarter of the take in view", 1e-6);
    const scroll = (pixels) => preview.page.evaluate((by) => {
      document.getElementById("qx-timeline-scroll").scrollLeft += by;
    }, pixels);
    const count = (await views()).length;
    await scroll(100);  // a sixth of the view
    await preview.frames(2);
    assert.equal((await views()).length, count, "a small scroll is not told");
    await scroll(100);
    await preview.frames(2);
    const moved = (await views()).pop();
    assert.equal((await views()).length, count + 1);
    near(moved.from - zoomed.from, (200 / 2400) * CLIP_SECONDS, "the view moved by 200 of 2400 pixels", 0.01);
    await close(preview);
  });

  test("a button's zoom keeps the playhead in place when it is in view; a block keeps its share", async () => {
    const preview = await open();
    await preview.seek(14);
    await preview.frames(2);
    await preview.run("window.qx.zoomTimeline(4)");
    const zoomed = await timeline(preview, 120);
    near(zoomed.time, 14, "the playhead's time stays at its pixel", 0.05);
    const zoom = await preview.page.evaluate(() => {
      const block = document.querySelector(".zoom").getBoundingClientRect();
      const line = document.getElementById("qx-timeline").getBoundingClientRect();
      return [(block.left - line.left) / line.width, block.width / line.width];
    });
    near(zoom[0], 0.5, "block's left", 1e-6);
    near(zoom[1], 0.1, "block's width", 1e-6);
    await close(preview);
  });

  test("while playing the view follows the playhead", async () => {
    const preview = await open();
    await preview.run("window.qx.zoomTimeline(8)");
    await preview.seek(40);
    await preview.frames(2);
    assert.equal((await timeline(preview)).scroll, 0, "paused: the view stays");
    await preview.page.keyboard.press("Space");
    await preview.page.waitForFunction(() => {
      const scroller = document.getElementById("qx-timeline-scroll");
      const line = document.getElementById("qx-timeline").getBoundingClientRect().width;
      const x = (document.getElementById("qx-video").currentTime / window.qx.duration()) * line;
      return scroller.scrollLeft > 0 && x >= scroller.scrollLeft && x <= scroller.scrollLeft + scroller.clientWidth;
    });
    await preview.run("window.qx.toggle()");
    await close(preview);
  });
});

test("evaluating the script twice installs it once", async () => {
  const preview = await open();
  await preview.run("window.qx.marker = 1");
  await preview.install();
  assert.equal(await preview.run("window.qx.marker"), 1);
  assert.equal(await preview.run("window.qx.duration()"), CLIP_SECONDS, "the track is kept");

  await preview.page.keyboard.press("z");
  await preview.page.keyboard.press("Space");
  await preview.page.waitForFunction(() => !document.getElementById("qx-video").paused);
  await preview.frames(3);
  assert.equal(await preview.video("paused"), false, "one toggle per Space");
  assert.equal((await preview.messages()).filter((m) => m.kind === "key").length, 1);

  await close(preview);
});
