// Real parts for the preview script's tests: a short H.264 clip made by ffmpeg, a loopback HTTP server that
// serves it with byte ranges beside a page holding the editor's ids, and Debian's Chromium.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { createReadStream } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const scriptText = await readFile(path.join(here, "..", "preview.js"), "utf8");

// Long enough for minute labels and for cuts that could not be played through by accident.
export const CLIP_SECONDS = 70;

export async function makeClip(folder) {
  const file = path.join(folder, "clip.mp4");
  await promisify(execFile)("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `testsrc=size=64x36:rate=10:duration=${CLIP_SECONDS}`,
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", "-movflags", "+faststart",
    file,
  ]);
  return file;
}

// The stage is 480 pixels wide, so output pixels scale by 0.25 for a 1920-pixel track. The clip is 64 x 36.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,"><style>
  body { margin: 0; font: 14px sans-serif; }
  .stage { position: relative; width: 480px; aspect-ratio: 16 / 10; overflow: hidden; }
  .background { position: absolute; inset: 0; background: #334; }
  .content { position: absolute; overflow: hidden; background: #000; }
  .content video { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: fill; transform-origin: 0 0; }
  .cursor { position: absolute; left: 0; top: 0; width: 20px; height: 28px; transform-origin: 0 0; display: none;
    pointer-events: none; overflow: visible; }
  .timeline-scroll { width: 600px; margin-top: 10px; overflow-x: auto; overflow-y: hidden; }
  .timeline { position: relative; width: 100%; height: 44px; background: #27272a; }
  .ruler { position: absolute; left: 0; right: 0; top: 0; height: 12px; font-size: 9px; pointer-events: none; }
  .ruler .tick { position: absolute; top: 0; }
  .zoom { position: absolute; top: 8px; bottom: 8px; left: 50%; width: 10%; background: #6366f1; z-index: 1; }
  .cut { position: absolute; top: 0; bottom: 0; left: 70%; width: 10%; background: #a44; }
  .trim-handle { position: absolute; top: 0; bottom: 0; width: 8px; background: #fb2; z-index: 2; }
  .trim-handle.end { transform: translateX(-100%); }
  .playhead { position: absolute; top: 0; bottom: 0; width: 2px; margin-left: -1px; background: #fff; pointer-events: none; }
</style></head><body>
<div class="editor"><div class="canvas"><div class="stage-wrap">
  <div id="qx-stage" class="stage">
    <div class="background"></div>
    <div id="qx-content" class="content"><video id="qx-video" src="/clip.mp4" preload="auto" playsinline></video></div>
    <svg id="qx-cursor" class="cursor" viewBox="0 0 20 28"><path d="M0 0L0 20L5 15L9 24L12 23L8 14L15 14Z"
      fill="#000" stroke="#fff" stroke-width="1.6" stroke-linejoin="round"/></svg>
  </div></div>
  <div class="transport">
    <button class="play" id="play">▶</button>
    <span class="time"><span id="qx-time">0:00</span> / 1:10</span>
    <input id="name" type="text">
  </div>
  <div id="qx-timeline-scroll" class="timeline-scroll"><div id="qx-timeline" class="timeline">
    <div id="qx-ruler" class="ruler"></div>
    <div class="zooms" data-first="0" data-selected="-1"><div class="zoom"><span class="zoom-label">Zoom</span></div></div>
    <div class="cut"></div>
    <div class="trim-handle start" data-edge="start" style="left: 0%"></div>
    <div class="trim-handle end" data-edge="end" style="left: 100%"></div>
    <div id="qx-playhead" class="playhead"></div>
  </div></div>
</div></div>
<script>
  // What the test observes: clicks on the button, and whether keys reached the page with their default prevented.
  window.clicks = 0;
  document.getElementById("play").addEventListener("click", () => window.clicks++);
  window.keys = [];
  window.addEventListener("keydown", (e) => window.keys.push({ code: e.code, prevented: e.defaultPrevented }));
</script>
</body></html>`;

// A page with the video alone: every other element the script looks up is missing.
const BARE_PAGE = `<!doctype html><html><head><link rel="icon" href="data:,"></head><body><video id="qx-video" src="/clip.mp4" preload="auto"></video></body></html>`;

export async function startServer(clip) {
  const size = (await stat(clip)).size;
  const server = createServer((request, response) => {
    if (request.url === "/" || request.url === "/bare") {
      response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      response.end(request.url === "/" ? PAGE : BARE_PAGE);
      return;
    }
    if (request.url !== "/clip.mp4") {
      response.writeHead(404);
      response.end();
      return;
    }
    // The video element seeks through byte ranges.
    let start = 0;
    let end = size - 1;
    const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range ?? "");
    if (range && range[1] !== "") {
      start = Number(range[1]);
      if (range[2] !== "") end = Math.min(Number(range[2]), size - 1);
    }
    if (start > end) {
      response.writeHead(416, { "content-range": `bytes */${size}` });
      response.end();
      return;
    }
    response.writeHead(range ? 206 : 200, {
      "content-type": "video/mp4",
      "accept-ranges": "bytes",
      "content-length": end - start + 1,
      ...(range ? { "content-range": `bytes ${start}-${end}/${size}` } : {}),
    });
    createReadStream(clip, { start, end }).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), "pellumo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export async function makeFolder() {
  return mkdtemp(path.join(tmpdir(), "pellumo-preview-"));
}

// A track as the application writes it: `seconds` of recording at `fps`, frame i given by `frame(i)` (view x, y,
// size, the pointer's place in the view u, v, and its opacity; the ring's four numbers may be left out).
// The numbers of one frame of the track: the view, the pointer (u, v, opacity), the click ring (x, y, radius,
// opacity).
export const STRIDE = 10;

export function makeTrack({ seconds = CLIP_SECONDS, fps = 30, frame, skips = [], shadow = null, pointerScale = 0.018 } = {}) {
  const count = Math.ceil(seconds * fps) + 1;
  const frames = [];
  // Ten numbers a frame; a frame given with the first six has no click ring (the last four 0).
  for (let i = 0; i < count; i++) {
    const numbers = frame ? frame(i) : [0, 0, 1, 0, 0, 0];
    frames.push(...numbers, ...new Array(STRIDE - numbers.length).fill(0));
  }
  // The output's timeline as the application gives it: [start, end, output start, rate] for each kept stretch.
  const pieces = [];
  let from = 0;
  let out = 0;
  for (const [s, e] of [...skips].sort((a, b) => a[0] - b[0]).concat([[seconds, seconds]])) {
    if (s > from) pieces.push([from, s, out, 1]);
    out += Math.max(0, s - from);
    from = e;
  }
  return {
    fps,
    width: 1920,
    height: 1080,
    content: { x: 115.2, y: 64.8, w: 1689.6, h: 950.4 },
    radius: 16.2,
    shadow,
    pointer_scale: pointerScale,
    skips,
    pieces,
    duration: out,
    frames,
  };
}

// One page acting as the application: it evaluates the same texts the editor does.
export class Preview {
  constructor(page) {
    this.page = page;
    this.errors = [];
    page.on("pageerror", (error) => this.errors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") this.errors.push(message.text());
    });
  }

  static async open(context, url, { page: which = "/" } = {}) {
    const preview = new Preview(await context.newPage());
    await preview.page.goto(url + which);
    return preview;
  }

  // A fresh page with the script installed, the channel open, a track handed over and the video's metadata in.
  static async started(context, url, track, options = {}) {
    const preview = await Preview.open(context, url, options);
    await preview.install();
    await preview.openChannel();
    await preview.setTrack(track);
    await preview.ready();
    return preview;
  }

  // Closes the page once it is known to have logged no errors.
  async close() {
    assert.deepEqual(this.errors, [], "the page logged errors");
    await this.page.close();
  }

  // Script text is evaluated in the page's global scope, as the application's evaluation channel does.
  run(text) {
    return this.page.evaluate((source) => (0, eval)(source), text);
  }

  install() {
    return this.run(scriptText);
  }

  // The application's channel: every message arrives as the JSON text it would receive.
  openChannel() {
    return this.run("window.sent = []; window.qx.send = function (m) { window.sent.push(JSON.stringify(m)); };");
  }

  setTrack(track) {
    return this.run("window.qx && window.qx.setTrack(" + JSON.stringify(track) + ")");
  }

  async messages() {
    return (await this.page.evaluate(() => window.sent)).map((text) => JSON.parse(text));
  }

  rawMessages() {
    return this.page.evaluate(() => window.sent);
  }

  // The video's metadata is in, it has been positioned once, and its first play (unseen) is over.
  async ready() {
    await this.page.waitForFunction(() => {
      const video = document.getElementById("qx-video");
      return video.readyState >= 1 && video.dataset.primed === "1" && video.dataset.warmed === "1" && video.paused &&
        !video.seeking;
    });
  }

  // Paused seeks report their target at once; two animation frames later the script has drawn it.
  async seek(t) {
    await this.run(`window.qx.seek(${t})`);
    await this.frames();
  }

  frames(count = 2) {
    return this.page.evaluate(
      (n) => new Promise((resolve) => {
        const step = () => (n-- <= 0 ? resolve() : requestAnimationFrame(step));
        requestAnimationFrame(step);
      }),
      count,
    );
  }

  video(property) {
    return this.page.evaluate((p) => document.getElementById("qx-video")[p], property);
  }

  style(id, property) {
    return this.page.evaluate(([i, p]) => document.getElementById(i).style[p], [id, property]);
  }
}

// The numbers of a CSS text, for comparisons that ignore how the engine rounds and spaces them.
export function numbers(text) {
  return (text.match(/-?\d+(\.\d+)?(e-?\d+)?/g) ?? []).map(Number);
}
