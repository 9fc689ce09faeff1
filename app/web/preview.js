// The preview's side of the page. The application computes every output frame and hands the whole track
// over; this script only looks frames up while the video plays and moves the stage's elements, so the
// preview shows exactly what the export renders. It reports the playhead and the keys it leaves alone.
(function () {
  "use strict";

  // A second evaluation (one per opened take) must not add a second set of listeners or loops.
  if (window.qx) return;

  // Numbers per frame in the track: view x, view y, view size, the pointer's place in the view (u, v, fractions
  // of it) and its opacity (a hidden pointer is 0, 0, 0), then a click ring's centre in the view (u, v), its
  // radius in pointer heights and its opacity (no ring is 0, 0, 0, 0).
  var STRIDE = 10;
  // A ring's line width in pointer heights, and its dark edge on each side in line widths and its opacity: the
  // composer's numbers.
  var RING_WIDTH = Math.fround(0.14);
  var RING_EDGE = 0.3;
  var RING_EDGE_ALPHA = 0.5;
  // Height of the pointer drawing's own box (its view box is 20 x 28).
  var POINTER_BOX = 28;
  // The timeline zooms in until a second takes this many pixels.
  var MOST_PIXELS_PER_SECOND = 400;
  // Steps of the time ruler in seconds; the ruler takes the first whose labels stand this many pixels apart.
  var RULER_STEPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
  var RULER_SPACING = 72;

  var qx = {
    track: null,
    send: null,
    sent: { t: -1, playing: false },
    scrubbing: false,
    // The timeline's magnification: 1 shows the whole take, 2 twice as wide, scrolled.
    timelineZoom: 1,
    // The trim handle being dragged: its edge ("start" or "end"), the pointer's distance from the trimmed time in
    // pixels, and whether it has moved.
    trimming: null,
    // The part of the recording the stage showed last (fractions of its size).
    view: { x: 0, y: 0, size: 1 },

    setTrack: function (track) {
      newTrack(track);
    },

    // The application's own way in: the frames arrive as the bits of the 32-bit floats it computed, packed (see
    // `unpack`) and in base64, so the page holds the very numbers the export draws; `head` is the rest of the track.
    // Tracks are numbered, and a patch carries the frames an edit changed, from frame `first` on, for the track
    // numbered `base` only.
    loadTrack: function (version, head, data) {
      head.frames = unpack(data);
      head.version = version;
      newTrack(head);
    },

    patchTrack: function (base, version, head, first, data) {
      var track = qx.track;
      if (!track || track.version !== base || !(track.frames instanceof Float32Array)) {
        console.error("preview: a track patch for another track");
        return;
      }
      track.frames.set(unpack(data), first * STRIDE);
      head.frames = track.frames;
      head.version = version;
      qx.track = head;
      redraw();
    },

    // Another take opens: nothing of the last one is drawn any more, nor anything of this one until its track is
    // in. The stage stays empty meanwhile rather than show a frame the export would not.
    awaitTrack: function () {
      qx.track = null;
      viewSent = null;
      blank();
      redraw();
    },

    toggle: function () {
      var video = qx.video();
      if (!video) return;
      if (warming && warming.video === video) {
        // It plays already, unheard and unseen: from now on it is the user's playing.
        endWarmUp(true);
      } else if (video.paused) {
        // The engine may refuse to play (no user gesture yet, or a pause before playback began).
        var playing = video.play();
        if (playing && playing.catch) playing.catch(function () {});
      } else {
        video.pause();
      }
    },

    seek: function (t) {
      var video = qx.video();
      if (!video || typeof t !== "number" || t !== t) return;
      endWarmUp(false);
      place(video, Math.min(Math.max(t, 0), qx.duration()));
    },

    video: function () {
      return byId("qx-video");
    },

    // The loudness the picture's own sound (the recording's first sound stream) plays at, and the second stream's
    // (the computer's sound beside the voice), 0 to 1 each (a media element plays no louder than its recording);
    // null for a recording without a second stream. An element that comes later takes them too.
    volume: 1,
    secondVolume: null,
    // The element that plays the second sound stream, or null.
    secondAudio: function () {
      return second ? second.audio : null;
    },
    setVolumes: function (first, second) {
      var clamp = function (v) { return Math.min(Math.max(Number(v) || 0, 0), 1); };
      qx.volume = clamp(first);
      qx.secondVolume = second === null || second === undefined ? null : clamp(second);
      var video = qx.video();
      if (video) video.volume = qx.volume;
      followVideo();
    },

    // The length of the whole recording, cuts included.
    duration: function () {
      var track = qx.track;
      if (!track) return 0;
      return (track.frames.length / STRIDE - 1) / track.fps;
    },

    // Multiplies the timeline's magnification by `factor` (0 shows the whole take again), keeping the time at
    // `clientX` in place; without it the playhead's place when it is in view, else the middle.
    zoomTimeline: zoomTimeline,

    // The pointer's drawing box at frame i of the track, output pixels, and its opacity: [x, y, height, opacity], or
    // null when it is hidden.
    pointerAt: function (i) {
      return qx.track ? pointerAt(qx.track, i) : null;
    },

    // The click ring at frame i, output pixels: [x, y, radius, line width, opacity], or null when there is none.
    ringAt: function (i) {
      return qx.track ? ringAt(qx.track, i) : null;
    },

    layout: layout,
    draw: draw,
    // Asks for one drawing at the next animation frame (several asks make one).
    redraw: redraw,
    drawFrame: drawFrame,
    scrub: scrub,
  };
  window.qx = qx;

  // The export places the pointer with 32-bit float steps, each rounded on its own: x = content.x + content.w * u,
  // y = content.y + content.h * v, height = content.w * scale / view size. Each step here is computed in double and
  // rounded with Math.fround, which for one addition, product or quotient of floats gives the float result itself:
  // the same bits, so the preview's pointer sits where the export's does whatever the padding and pointer size.
  function pointerAt(track, i) {
    var frames = track.frames;
    var at = i * STRIDE;
    if (!(frames[at + 5] > 0)) return null;
    var f = Math.fround;
    var box = track.content;
    return [
      f(f(box.x) + f(f(box.w) * frames[at + 3])),
      f(f(box.y) + f(f(box.h) * frames[at + 4])),
      f(f(f(box.w) * f(track.pointer_scale)) / frames[at + 2]),
      frames[at + 5],
    ];
  }

  // The click ring at frame i, output pixels: [x, y, radius, line width, opacity], or null when there is none.
  // The same float steps as the composer's.
  function ringAt(track, i) {
    var frames = track.frames;
    var at = i * STRIDE + 6;
    if (!(frames[at + 3] > 0)) return null;
    var f = Math.fround;
    var box = track.content;
    // The pointer's height, as pointerAt finds it; the radius is in pointer heights.
    var height = f(f(f(box.w) * f(track.pointer_scale)) / frames[i * STRIDE + 2]);
    return [
      f(f(box.x) + f(f(box.w) * frames[at])),
      f(f(box.y) + f(f(box.h) * frames[at + 1])),
      f(height * frames[at + 2]),
      f(height * RING_WIDTH),
      frames[at + 3],
    ];
  }

  function drawRing(track, i, j, weight) {
    var svg = byId("qx-ring");
    if (!svg) return;
    if (svg.childNodes.length !== 2) {
      while (svg.firstChild) svg.removeChild(svg.firstChild);
      for (var c = 0; c < 2; c++) {
        var circle = document.createElementNS("http://www.w3.org/2000/svg", "circle");
        circle.setAttribute("fill", "none");
        svg.appendChild(circle);
      }
    }
    var from = ringAt(track, i);
    var to = ringAt(track, j);
    svg.style.display = from ? "block" : "none";
    if (!from) return;
    var r = from;
    if (to) {
      r = [];
      for (var m = 0; m < 5; m++) r.push(from[m] + (to[m] - from[m]) * weight);
    }
    var edge = svg.childNodes[0];
    var line = svg.childNodes[1];
    [edge, line].forEach(function (circle) {
      circle.setAttribute("cx", r[0]);
      circle.setAttribute("cy", r[1]);
      circle.setAttribute("r", r[2]);
    });
    edge.setAttribute("stroke", "#000");
    edge.setAttribute("stroke-opacity", RING_EDGE_ALPHA * r[4]);
    edge.setAttribute("stroke-width", r[3] * (1 + 2 * RING_EDGE));
    line.setAttribute("stroke", track.ring_color || "#fff");
    line.setAttribute("stroke-opacity", r[4]);
    line.setAttribute("stroke-width", r[3]);
  }

  // A video that has played to its end: WebKit's player (GStreamer) then leaves the next seek pending until the video
  // plays again, so a paused seek would move the time label but never the picture. One play and one pause at once,
  // right after that seek, make the player carry it out; the video stays paused and nothing is heard (the player
  // has nothing left to play at its end).
  var endedVideo = null;

  function place(video, t) {
    video.currentTime = t;
    if (endedVideo !== video) return;
    endedVideo = null;
    var playing = video.play();
    // The pause that follows at once refuses the play; that refusal is what is asked for.
    if (playing && playing.catch) playing.catch(function () {});
    video.pause();
  }

  // Until a video's sound stream has first played, PulseAudio's client library counts the stream's time from when the
  // stream was made; the first Play then writes its sound that far ahead and GStreamer holds the picture until the
  // silence before it has played out: a take looked at for a minute before its first Play stood still for a minute.
  // So each new element plays once as soon as it has its picture, muted and out of sight, drawn and reported as paused
  // where it began, for longer than its stream can have waited, and then goes back there. The user's Play is never
  // the first.
  var warming = null;  // {video, from, muted, since, at} while a first play runs
  var fresh = null;  // {video, since}: the newest element not yet played, and when the script first saw it
  var WARM_UP = 0.05;  // seconds of the recording a first play passes at least
  var WARM_MARGIN = 250;  // milliseconds it lasts beyond the time the element waited for it

  function warmUp(video, since) {
    warming = { video: video, from: Math.max(video.currentTime, 0.001), muted: video.muted, since: since,
                at: performance.now() };
    video.muted = true;
    var playing = video.play();
    if (playing && playing.catch) {
      playing.catch(function () {
        if (warming && warming.video === video) endWarmUp(false);
      });
    }
  }

  // Ends a first play: back where it began and paused, or playing on, heard, when the user asked for Play meanwhile.
  function endWarmUp(keepPlaying) {
    var w = warming;
    if (!w) return;
    warming = null;
    w.video.dataset.warmed = "1";
    if (!keepPlaying) {
      w.video.pause();
      place(w.video, w.from);
    }
    w.video.muted = w.muted;
    w.video.style.opacity = "";
  }

  // Starts a new video's first play once it has its picture (out of sight from the start), and ends it once it has
  // run long enough, or has been paused by the engine (at the end of the recording).
  function firstPlay(video) {
    if (warming) {
      var w = warming;
      var waited = w.at - w.since;
      if (w.video !== video || w.video.paused ||
          (performance.now() - w.at > waited + WARM_MARGIN && w.video.currentTime > w.from + WARM_UP)) {
        endWarmUp(false);
      }
    } else if (video && video.dataset.warmed !== "1" && video.getAttribute("src")) {
      if (!fresh || fresh.video !== video) {
        fresh = { video: video, since: performance.now() };
        video.style.opacity = "0";
      }
      // After the positioning that primes it: right after its first picture the player may still count itself
      // short of data, and a play asked for then would wait for more that never comes.
      if (video.paused && video.readyState >= 2 && video.dataset.primed === "1" && !video.seeking) {
        warmUp(video, fresh.since);
      }
    }
  }

  // The one way out to the application: whatever channel it installed as `send`.
  function post(message) {
    if (qx.send) qx.send(message);
  }

  function byId(id) {
    return document.getElementById(id);
  }

  // Frames from base64 text of little-endian 32-bit words, as the application packs them: the frame count, then
  // for each of the STRIDE numbers of a frame, until every frame has it, either a length n below 2^31 followed by n
  // numbers' bits, or 2^31 + n followed by the bits of one number that n frames in a row share.
  function unpack(base64) {
    var bytes;
    if (Uint8Array.fromBase64) {
      bytes = Uint8Array.fromBase64(base64);
    } else {
      var text = atob(base64);
      bytes = new Uint8Array(text.length);
      for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    }
    var words = new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.length >> 2);
    var count = words[0];
    var out = new Uint32Array(count * STRIDE);
    var at = 1;
    for (var n = 0; n < STRIDE; n++) {
      var f = 0;
      while (f < count) {
        if (at >= words.length) throw new Error("preview: a track cut short");
        var head = words[at++];
        var length = head & 0x7fffffff;
        if (length === 0 || f + length > count) throw new Error("preview: a track out of step");
        if (at + (head >>> 31 ? 1 : length) > words.length) throw new Error("preview: a track cut short");
        if (head >>> 31) {
          var bits = words[at++];
          for (var k = 0; k < length; k++) out[(f + k) * STRIDE + n] = bits;
        } else {
          for (var j = 0; j < length; j++) out[(f + j) * STRIDE + n] = words[at++];
        }
        f += length;
      }
    }
    return new Float32Array(out.buffer);
  }

  // Without a track nothing of the stage shows: it would be another take's frame, or one laid out by no track.
  function blank() {
    var stage = byId("qx-stage");
    if (stage) stage.style.visibility = "hidden";
  }

  // A new track keeps the timeline's magnification while the take's length stays.
  function newTrack(track) {
    var before = qx.duration();
    qx.track = track;
    if (qx.duration() !== before) qx.timelineZoom = 1;
    redraw();
  }

  function percent(v, whole) {
    return (v / whole) * 100 + "%";
  }

  function stageScale(track) {
    var stage = byId("qx-stage");
    return stage ? stage.getBoundingClientRect().width / track.width : 0;
  }

  function clock(s) {
    s = Math.max(0, s);
    var seconds = Math.floor(s % 60);
    return Math.floor(s / 60) + ":" + (seconds < 10 ? "0" : "") + seconds;
  }

  // Applied at every drawing: it depends only on the style, and it also reaches elements a patch has just re-created.
  function layout(track) {
    var stage = byId("qx-stage");
    var content = byId("qx-content");
    if (!stage || !content) return;
    stage.style.visibility = "";
    stage.style.setProperty("--ratio", String(track.width / track.height));
    stage.style.aspectRatio = track.width + " / " + track.height;

    var box = track.content;
    content.style.left = percent(box.x, track.width);
    content.style.top = percent(box.y, track.height);
    content.style.width = percent(box.w, track.width);
    content.style.height = percent(box.h, track.height);
    // Elliptical corners keep the output's round corners whatever the stage's scale.
    content.style.borderRadius = percent(track.radius, box.w) + " / " + percent(track.radius, box.h);

    var shadow = track.shadow;
    if (shadow) {
      var k = stage.clientWidth / track.width;
      // A blur radius is twice the Gaussian's sigma.
      content.style.boxShadow =
        "0 " + shadow.dy * k + "px " + 2 * shadow.sigma * k + "px rgba(0, 0, 0, " + shadow.alpha + ")";
    } else {
      content.style.boxShadow = "none";
    }
  }

  // The stage is drawn only when something may have moved: every animation frame while the video plays, and once
  // after anything else that changes what it shows (the video's own events, a track, a patch of the page, a new size,
  // a gesture). A paused editor left alone costs the page nothing.
  var drawAsked = false;

  function redraw() {
    if (drawAsked) return;
    drawAsked = true;
    window.requestAnimationFrame(draw);
  }

  function draw() {
    drawAsked = false;
    try {
      flushGesture();
      firstPlay(qx.video());
      drawFrame();
    } catch (error) {
      // One bad frame must not stop the preview.
      console.error(error);
    }
    var video = qx.video();
    if (video && !video.paused) redraw();
    watchSize();
  }

  // The stage's size sets every pixel of the drawing; a new stage (another take's document) is watched afresh.
  var sized = null;
  var sizes = window.ResizeObserver ? new ResizeObserver(redraw) : null;

  function watchSize() {
    var stage = byId("qx-stage");
    if (!sizes || stage === sized) return;
    if (sized) sizes.unobserve(sized);
    sized = stage;
    if (stage) sizes.observe(stage);
  }

  function drawFrame() {
    var track = qx.track;
    var video = qx.video();
    if (!track) blank();
    if (!track || !video) return;
    layout(track);

    // Some engines paint a paused video only after it has been positioned once.
    if (video.readyState >= 1 && video.dataset.primed !== "1") {
      video.dataset.primed = "1";
      video.currentTime = Math.max(video.currentTime, 0.001);
    }
    // A first play is seen as paused where it began.
    var playing = !video.paused && !warming;

    var frames = track.frames;
    var last = Math.floor(frames.length / STRIDE) - 1;
    if (last < 0) return;
    var time = warming ? warming.from : video.currentTime;
    var skips = track.skips || [];

    // A take stopped from the tray's menu ends where the menu opened, while its recording runs on to the click:
    // playback ends at the take's end, and the picture after it is never shown.
    var end = qx.duration();
    if (!video.paused && end > 0 && video.duration > end + 1 / track.fps && time >= end) {
      video.pause();
      video.currentTime = end;
      time = end;
    }

    // While playing, a removed stretch is jumped over; while paused it can still be looked at.
    var skip = null;
    for (var s = 0; s < skips.length; s++) {
      if (skips[s][0] <= time && time < skips[s][1] - 0.001) {
        skip = skips[s];
        break;
      }
    }
    if (skip && playing) {
      if (skip[1] >= qx.duration() - 0.01) {
        video.pause();
        playing = false;
      } else {
        video.currentTime = skip[1];
        time = skip[1];
      }
    }

    var f = Math.max(0, time * track.fps);
    var i = Math.min(Math.floor(f), last);
    var j = Math.min(i + 1, last);
    var weight = Math.min(f - i, 1);
    var value = [];
    for (var n = 0; n < 3; n++) {
      var a = frames[i * STRIDE + n];
      value.push(a + (frames[j * STRIDE + n] - a) * weight);
    }

    qx.view = { x: value[0], y: value[1], size: value[2] };

    // Stage pixels per output pixel. Positions and sizes below go into transforms, never into left, top,
    // width or height: the engine rounds those to whole pixels, a transform it draws as it is.
    var k = stageScale(track);

    // Camera: the video's box has the recording's own pixel size, and one matrix scales and moves the
    // camera's view onto the content box, as the export draws it.
    var size = value[2];
    var sw = video.videoWidth;
    var sh = video.videoHeight;
    if (sw > 0 && sh > 0 && k > 0) {
      var sx = (track.content.w * k) / (size * sw);
      var sy = (track.content.h * k) / (size * sh);
      video.style.width = sw + "px";
      video.style.height = sh + "px";
      video.style.transform =
        "matrix(" + sx + ", 0, 0, " + sy + ", " + -value[0] * sw * sx + ", " + -value[1] * sh * sy + ")";
    }

    var cursor = byId("qx-cursor");
    if (cursor) {
      // Pixels at the two frames, as the export places them, then between them. No interpolation into or out of
      // view, which would slide the pointer in from a corner.
      var from = pointerAt(track, i);
      var to = pointerAt(track, j);
      var visible = from !== null && to !== null;
      cursor.style.display = visible ? "block" : "none";
      if (visible) {
        var p = [];
        for (var m = 0; m < 4; m++) p.push(from[m] + (to[m] - from[m]) * weight);
        cursor.style.opacity = p[3] < 1 ? String(p[3]) : "";
        // The drawing's box is the outline's own (20 x 28); the transform puts its corner on the pointer.
        cursor.style.transform =
          "translate(" + p[0] * k + "px, " + p[1] * k + "px) scale(" + (p[2] * k) / POINTER_BOX + ")";
      }
    }

    drawRing(track, i, j, weight);

    var duration = qx.duration();
    var playhead = byId("qx-playhead");
    if (playhead) playhead.style.left = percent(Math.min(time, duration), duration || 1);
    drawTimeline(time, playing);

    // A sped-up stretch plays at its rate, so the preview shows the frames the export does. The label shows the
    // time as exported, from the application's pieces of the output's timeline.
    var piece = pieceAt(track, time);
    var rate = piece ? piece[3] : 1;
    if (video.playbackRate !== rate) video.playbackRate = rate;
    var label = byId("qx-time");
    if (label) label.textContent = clock(outputTime(track, time));

    if (qx.send && (playing !== qx.sent.playing || Math.abs(time - qx.sent.t) > 0.1)) {
      qx.sent = { t: time, playing: playing };
      post({ kind: "tick", t: time, playing: playing });
    }
  }

  // The piece [start, end, out, rate] of the output's timeline that holds recording time t, or null in a removed
  // stretch.
  function pieceAt(track, t) {
    var pieces = track.pieces || [];
    for (var i = 0; i < pieces.length; i++) {
      if (pieces[i][0] <= t && t < pieces[i][1]) return pieces[i];
    }
    return null;
  }

  // Recording time to output time: what the application's timeline says, looked up (a removed stretch counts as
  // where the output goes on after it).
  function outputTime(track, t) {
    var pieces = track.pieces;
    if (!pieces) return t;
    for (var i = 0; i < pieces.length; i++) {
      var p = pieces[i];
      if (t < p[1]) return t <= p[0] ? p[2] : p[2] + (t - p[0]) / p[3];
    }
    return track.duration;
  }

  function timelineParts() {
    var timeline = byId("qx-timeline");
    var scroller = byId("qx-timeline-scroll");
    if (!timeline || !scroller || !(scroller.clientWidth > 0)) return null;
    return { timeline: timeline, scroller: scroller, view: scroller.clientWidth };
  }

  function mostZoom(view) {
    return Math.max(1, (qx.duration() * MOST_PIXELS_PER_SECOND) / view);
  }

  function zoomTimeline(factor, clientX) {
    var parts = timelineParts();
    if (!parts || typeof factor !== "number" || !(factor >= 0)) return;
    var next = factor > 0 ? qx.timelineZoom * factor : 1;
    next = Math.min(Math.max(next, 1), mostZoom(parts.view));
    var box = parts.scroller.getBoundingClientRect();
    var width = parts.timeline.getBoundingClientRect().width;
    var anchor = parts.view / 2;
    if (typeof clientX === "number") {
      anchor = clientX - box.left;
    } else {
      var video = qx.video();
      var duration = qx.duration();
      if (video && duration > 0) {
        var x = (Math.min(video.currentTime, duration) / duration) * width - parts.scroller.scrollLeft;
        if (x >= 0 && x <= parts.view) anchor = x;
      }
    }
    var share = width > 0 ? (scrollOf(parts.scroller) + anchor) / width : 0;
    qx.timelineZoom = next;
    parts.timeline.style.width = next * 100 + "%";
    scrollTo(parts.scroller, share * parts.timeline.getBoundingClientRect().width - anchor);
    redraw();
  }

  // The engine keeps whole pixels of scrolling: the exact place asked for is remembered, so zooming step by step
  // around the pointer doesn't wander by a pixel at each step.
  var scrollAsked = null;

  function scrollTo(scroller, left) {
    scroller.scrollLeft = left;
    scrollAsked = Math.abs(scroller.scrollLeft - left) < 1 ? left : null;
  }

  function scrollOf(scroller) {
    return scrollAsked !== null && Math.abs(scroller.scrollLeft - scrollAsked) < 1 ? scrollAsked : scroller.scrollLeft;
  }

  function pad(n) {
    return (n < 10 ? "0" : "") + n;
  }

  // "0:05", "1:00:00"; with a tenth when the ruler's step is below a second: "0:05.5".
  function tickLabel(t, step) {
    var tenths = Math.round(t * 10);
    var whole = Math.floor(tenths / 10);
    var h = Math.floor(whole / 3600);
    var m = Math.floor((whole % 3600) / 60);
    var text = (h ? h + ":" + pad(m) : String(m)) + ":" + pad(whole % 60);
    return step < 1 ? text + "." + (tenths % 10) : text;
  }

  // The timeline's width, the ruler's ticks around what is in view, and the view following the playhead.
  function drawTimeline(time, playing) {
    var parts = timelineParts();
    var duration = qx.duration();
    if (!parts || !(duration > 0)) return;
    qx.timelineZoom = Math.min(Math.max(qx.timelineZoom, 1), mostZoom(parts.view));
    var wanted = qx.timelineZoom * 100 + "%";
    if (parts.timeline.style.width !== wanted) parts.timeline.style.width = wanted;
    var width = parts.timeline.getBoundingClientRect().width;
    var scroller = parts.scroller;

    if (playing && !qx.scrubbing && !qx.trimming && width > parts.view) {
      var x = (Math.min(time, duration) / duration) * width;
      if (x < scroller.scrollLeft || x > scroller.scrollLeft + parts.view - 16) {
        scrollTo(scroller, x - parts.view * 0.1);
      }
    }

    if (width > 0) {
      reportView((scroller.scrollLeft / width) * duration, ((scroller.scrollLeft + parts.view) / width) * duration,
        parts.view);
    }

    var ruler = byId("qx-ruler");
    if (!ruler || !(width > 0)) return;
    var perSecond = width / duration;
    var step = RULER_STEPS[RULER_STEPS.length - 1];
    for (var s = 0; s < RULER_STEPS.length; s++) {
      if (RULER_STEPS[s] * perSecond >= RULER_SPACING) {
        step = RULER_STEPS[s];
        break;
      }
    }
    while (step * perSecond < RULER_SPACING) step *= 2;
    // Ticks from a view's width before what is in view to one after it.
    var first = Math.max(0, Math.floor((scroller.scrollLeft - parts.view) / perSecond / step));
    var last = Math.min(Math.floor(duration / step + 1e-9), Math.ceil((scroller.scrollLeft + 2 * parts.view) / perSecond / step));
    var drawn = [step, width, first, last, duration].join(" ");
    if (ruler.dataset.drawn === drawn) return;
    ruler.dataset.drawn = drawn;
    ruler.dataset.step = String(step);
    ruler.style.setProperty("--minor", (step * perSecond) / 5 + "px");
    var ticks = document.createDocumentFragment();
    for (var k = first; k <= last; k++) {
      var tick = document.createElement("span");
      tick.className = "tick";
      tick.style.left = percent(k * step, duration);
      tick.textContent = tickLabel(k * step, step);
      ticks.appendChild(tick);
    }
    ruler.replaceChildren(ticks);
  }

  // The application draws the timeline's blocks for what is in view and a view's width on each side: it hears of the
  // view when it has moved by a quarter of its width or changed its scale.
  var viewSent = null;

  function reportView(from, to, pixels) {
    var last = viewSent;
    var length = to - from;
    if (!qx.send || !(length > 0)) return;
    if (last && last.pixels === pixels && Math.abs(last.to - last.from - length) <= length * 0.01 &&
        Math.abs(last.from - from) < length / 4) return;
    viewSent = { from: from, to: to, pixels: pixels };
    post({ kind: "view", from: from, to: to, pixels: pixels });
  }

  // The recording time under the pointer on the timeline, with the trim handle's grip taken off.
  function trimTime(event) {
    var timeline = byId("qx-timeline");
    if (!timeline) return null;
    var box = timeline.getBoundingClientRect();
    if (!(box.width > 0)) return null;
    var share = (event.clientX - qx.trimming.grip - box.left) / box.width;
    return Math.min(Math.max(share, 0), 1) * qx.duration();
  }

  function trim(event, done) {
    var t = trimTime(event);
    if (t === null) return;
    if (!done) qx.trimming.moved = true;
    // A handle pressed and let go without moving changes nothing.
    if (!qx.trimming.moved) return;
    post({ kind: "trim", edge: qx.trimming.edge, t: t, done: done });
    // The preview shows the frame at the new end.
    qx.seek(t);
  }

  function scrub(event) {
    var timeline = byId("qx-timeline");
    if (!timeline) return;
    var box = timeline.getBoundingClientRect();
    qx.seek(((event.clientX - box.left) / box.width) * qx.duration());
  }

  // One frame of the preview's track back or on, from the frame nearest the video's time.
  function stepFrame(frames) {
    var video = qx.video();
    if (!video || !qx.track) return;
    var fps = qx.track.fps;
    qx.seek((Math.round(video.currentTime * fps) + frames) / fps);
  }

  function inside(target, selector) {
    return !!(target && target.closest && target.closest(selector));
  }

  // ---- Editing by hand: zoom blocks dragged on the timeline, a zoom's focus picked on the picture ----
  // The application makes every change under its own rules; the page reports where the pointer is, at most once an
  // animation frame, and says when the gesture ends (one undo step).

  // A press moves nothing until the pointer has gone this far: a click on a block only selects it.
  var DRAG_SLOP = 3;

  var gesture = null;
  var gestures = 0;
  var swallowClick = false;

  // The element the blocks are laid out in, whose width is the whole recording (it may be wider than the timeline's
  // window when the timeline is zoomed, and scrolled).
  function lane(held) {
    if (held.lane && held.lane.isConnected) return held.lane;
    return byId("qx-timeline");
  }

  // A zoom block's place in the project's list of zooms. Only the blocks near the view are drawn, in the list's order:
  // their lane says which zoom the first of them is.
  function zoomLane() {
    return document.querySelector("#qx-timeline .zooms");
  }

  function zoomIndex(block) {
    var lane = zoomLane();
    if (!lane) return -1;
    var at = Array.prototype.indexOf.call(lane.querySelectorAll(".zoom"), block);
    return at < 0 ? -1 : Number(lane.dataset.first) + at;
  }

  // Where the pointer is along the lane, as a fraction of its width.
  function along(el, event) {
    var box = el.getBoundingClientRect();
    return box.width > 0 ? (event.clientX - box.left) / box.width : 0;
  }

  function clamp01(v) {
    return Math.min(Math.max(v, 0), 1);
  }

  // The point of the recording under the pointer: its place in the content box, through the view the stage showed
  // when the press began (the view moves as the focus does).
  function recordingPoint(event) {
    var content = byId("qx-content");
    if (!content) return null;
    var box = content.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return null;
    var u = clamp01((event.clientX - box.left) / box.width);
    var v = clamp01((event.clientY - box.top) / box.height);
    var view = gesture.view;
    return { x: clamp01(view.x + u * view.size), y: clamp01(view.y + v * view.size) };
  }

  function gestureMessage(done) {
    if (gesture.kind === "drag") {
      return {
        kind: "drag", gesture: gesture.id, zoom: gesture.zoom, part: gesture.part,
        from: gesture.from, to: gesture.to, done: done,
      };
    }
    return { kind: "focus", zoom: gesture.zoom, x: gesture.point.x, y: gesture.point.y, done: done };
  }

  function flushGesture() {
    if (!gesture || !gesture.queued) return;
    gesture.queued = false;
    post(gestureMessage(false));
  }

  function follow(event) {
    if (gesture.kind === "drag") {
      if (!gesture.moved && Math.abs(event.clientX - gesture.x) < DRAG_SLOP) return;
      gesture.moved = true;
      var el = lane(gesture);
      if (!el) return;
      var to = along(el, event);
      if (to !== to || to === gesture.to) return;
      gesture.to = to;
    } else {
      var point = recordingPoint(event);
      if (!point) return;
      gesture.point = point;
    }
    gesture.queued = true;
    redraw();
  }

  // The selected zoom, also when its block is scrolled far out of view and not drawn.
  function selectedZoom() {
    var lane = zoomLane();
    return lane ? Number(lane.dataset.selected) : -1;
  }

  function inContent(event) {
    var content = byId("qx-content");
    if (!content) return false;
    var box = content.getBoundingClientRect();
    return event.clientX >= box.left && event.clientX < box.right && event.clientY >= box.top && event.clientY < box.bottom;
  }

  function beginGesture(event) {
    swallowClick = false;
    if (gesture || event.button !== 0 || !event.isPrimary || !qx.send) return;
    var target = event.target;
    if (inside(target, "#qx-timeline .zoom") && zoomIndex(target.closest(".zoom")) >= 0) {
      var block = target.closest(".zoom");
      var el = byId("qx-timeline");
      var part = inside(target, ".grip.start") ? "start" : inside(target, ".grip.end") ? "end" : "move";
      var from = along(el, event);
      gesture = {
        kind: "drag", id: ++gestures, part: part, lane: el, x: event.clientX, moved: false, queued: false,
        zoom: zoomIndex(block), from: from, to: from,
      };
      document.documentElement.classList.add(part === "move" ? "qx-moving" : "qx-resizing");
      // No text selection, and no native drag of one, which would cancel the pointer's gesture.
      event.preventDefault();
    } else if (inside(target, "#qx-stage") && inContent(event)) {
      var zoom = selectedZoom();
      if (zoom < 0) return;
      gesture = { kind: "focus", zoom: zoom, view: qx.view, queued: false };
      follow(event);
    }
  }

  function endGesture(event) {
    if (!gesture) return;
    if (event.type === "pointerup") follow(event);
    // The focus picked is the click's whole meaning: the video underneath must not also play or pause.
    swallowClick = gesture.kind === "focus";
    if (gesture.kind === "focus" && !gesture.point) {
      gesture = null;
      return;
    }
    post(gestureMessage(true));
    gesture = null;
    document.documentElement.classList.remove("qx-moving", "qx-resizing");
  }

  // Captured on the way down, before any element's own handling (a click on the video plays it).
  document.addEventListener("pointerdown", beginGesture, true);
  document.addEventListener("pointermove", function (event) {
    if (gesture && event.isPrimary) follow(event);
  }, true);
  document.addEventListener("pointerup", endGesture, true);
  document.addEventListener("pointercancel", endGesture, true);
  document.addEventListener("click", function (event) {
    if (!swallowClick) return;
    swallowClick = false;
    event.stopPropagation();
    event.preventDefault();
  }, true);

  document.addEventListener("pointerdown", function (event) {
    var handle = event.target && event.target.closest && event.target.closest("#qx-timeline .trim-handle");
    if (handle) {
      event.preventDefault();
      var edge = handle.getAttribute("data-edge");
      var box = handle.getBoundingClientRect();
      // The start handle stands right of its time, the end handle left of it.
      qx.trimming = { edge: edge, grip: event.clientX - (edge === "end" ? box.right : box.left), moved: false };
      return;
    }
    // Zoom and cut blocks take their own clicks.
    if (inside(event.target, "#qx-timeline") && !inside(event.target, ".zoom, .cut, #qx-lane")) {
      qx.scrubbing = true;
      scrub(event);
    }
  });

  document.addEventListener("pointermove", function (event) {
    if (qx.trimming) trim(event, false);
    else if (qx.scrubbing) scrub(event);
  });

  document.addEventListener("pointerup", function (event) {
    qx.scrubbing = false;
    if (qx.trimming) {
      trim(event, true);
      qx.trimming = null;
    }
  });

  // Over the timeline: Ctrl (or the Meta key) with the wheel zooms it around the pointer; the wheel alone
  // scrolls it when it is wider than its view.
  document.addEventListener(
    "wheel",
    function (event) {
      var scroller = byId("qx-timeline-scroll");
      if (!scroller || !inside(event.target, "#qx-timeline-scroll")) return;
      var lines = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? scroller.clientWidth : 1;
      if (event.ctrlKey || event.metaKey) {
        event.preventDefault();
        zoomTimeline(Math.exp(-event.deltaY * lines * 0.002), event.clientX);
      } else if (Math.abs(event.deltaY) > Math.abs(event.deltaX) && scroller.scrollWidth > scroller.clientWidth) {
        event.preventDefault();
        scrollTo(scroller, scroller.scrollLeft + event.deltaY * lines);
      }
    },
    { passive: false }
  );

  // The keys a focused control uses itself: a slider its arrows, Home, End and pages; a checkbox or radio button
  // Space (a radio button its arrows too); a text field or a list everything. Every other key is the editor's,
  // as when nothing is focused, so Z and Ctrl+Z still work after a click on a slider.
  var RANGE_KEYS = ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown"];

  function controlKeeps(target, event) {
    var control = target && target.closest && target.closest("input, textarea, select");
    if (!control) return false;
    if (control.tagName !== "INPUT") return true;
    var type = (control.getAttribute("type") || "text").toLowerCase();
    if (type === "range") return RANGE_KEYS.indexOf(event.code) >= 0;
    if (type === "checkbox") return event.code === "Space";
    if (type === "radio") return event.code === "Space" || RANGE_KEYS.slice(0, 4).indexOf(event.code) >= 0;
    if (["button", "submit", "reset", "color", "file", "image"].indexOf(type) >= 0) return false;
    return true;
  }

  document.addEventListener("keydown", function (event) {
    if (controlKeeps(event.target, event)) return;
    if (event.code === "Space") {
      // Otherwise a focused button would be pressed as well.
      event.preventDefault();
      qx.toggle();
    } else if ((event.key === "Home" || event.key === "End") && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      qx.seek(event.key === "Home" ? 0 : qx.duration());
    } else if ((event.key === "," || event.key === ".") && !event.ctrlKey && !event.metaKey && !event.altKey) {
      event.preventDefault();
      stepFrame(event.key === "," ? -1 : 1);
    } else if (event.code === "ArrowLeft" || event.code === "ArrowRight") {
      event.preventDefault();
      var video = qx.video();
      if (!video) return;
      var step = event.shiftKey ? 5 : 1;
      qx.seek(video.currentTime + (event.code === "ArrowLeft" ? -step : step));
    } else {
      post({ kind: "key", key: event.key, cmd: event.ctrlKey || event.metaKey, shift: event.shiftKey });
    }
  });

  // What else moves the stage: the video's own events (media events don't bubble, so they are caught on their way
  // down), a patch of the page by the UI layer, which may bring new elements to lay out, a new window size, and the
  // timeline scrolled.
  ["play", "playing", "pause", "seeking", "seeked", "timeupdate", "loadedmetadata", "loadeddata", "resize", "ended",
   "emptied", "waiting"].forEach(function (type) {
    document.addEventListener(type, function (event) {
      if (event.target && event.target.id === "qx-video") redraw();
    }, true);
  });
  document.addEventListener("ended", function (event) {
    if (event.target && event.target.id === "qx-video") endedVideo = event.target;
  }, true);
  document.addEventListener("loadedmetadata", function (event) {
    if (event.target && event.target.id === "qx-video") event.target.volume = qx.volume;
  }, true);

  // The second sound stream plays from an element of its own, out of sight, kept in step with the picture: it
  // plays, pauses, seeks and keeps the rate as the video does, and is set right when it strays.
  var second = null;  // {audio, src, ready}
  var SECOND_STRAY = 0.1;  // seconds it may differ from the picture before it is set right
  var SECOND_SEEK_GAP = 500;  // milliseconds between two seeks while playing

  function secondFor(video) {
    if (second && second.src === video.currentSrc) return second;
    if (second) {
      second.audio.pause();
      second.audio.removeAttribute("src");
      second.audio.load();
    }
    var audio = document.createElement("audio");
    audio.preload = "auto";
    audio.muted = true;
    // lead: how long its last seek took, in seconds of the recording; asked at, when a seek is under way.
    second = { audio: audio, src: video.currentSrc, ready: false, lead: 0, askedAt: null };
    var me = second;
    audio.addEventListener("seeked", function () {
      if (me.askedAt !== null) me.lead = Math.min((performance.now() - me.askedAt) / 1000, 1) * audio.playbackRate;
      me.askedAt = null;
      // The picture may have moved on meanwhile (a seek of its own while this one ran): looked at again.
      followVideo();
    });
    audio.addEventListener("loadedmetadata", function () {
      me.ready = true;
      followVideo();
    });
    audio.src = video.currentSrc;
    return second;
  }

  function followVideo() {
    var video = qx.video();
    if (!video || qx.secondVolume === null || !video.currentSrc) {
      if (second) second.audio.pause();
      return;
    }
    var s = secondFor(video);
    if (!s.ready) return;
    var audio = s.audio;
    // The same recording, its second sound stream heard in place of the first (asked again until the media
    // framework has taken it).
    var tracks = audio.audioTracks;
    if (tracks && tracks.length > 1 && (!tracks[1].enabled || tracks[0].enabled)) {
      tracks[1].enabled = true;
      tracks[0].enabled = false;
    }
    audio.volume = qx.secondVolume;
    audio.muted = video.muted;
    if (audio.playbackRate !== video.playbackRate) audio.playbackRate = video.playbackRate;
    // A seek takes the media framework a while, longer on a busy machine: the next is asked for only once it is
    // done, and while the picture plays it goes to where the picture will be by then, as long as the last one took.
    // While playing, at most one seek in SECOND_SEEK_GAP: on a busy machine one after another would leave the page
    // no time for anything else.
    var soon = !video.paused && s.lastAsked !== undefined && performance.now() - s.lastAsked < SECOND_SEEK_GAP;
    if (!audio.seeking && !soon && Math.abs(audio.currentTime - video.currentTime) > SECOND_STRAY) {
      s.askedAt = s.lastAsked = performance.now();
      audio.currentTime = video.currentTime + (video.paused ? 0 : s.lead);
    }
    if (video.paused || video.seeking) {
      if (!audio.paused) audio.pause();
    } else if (audio.paused) {
      var playing = audio.play();
      if (playing && playing.catch) playing.catch(function () {});
    }
  }
  ["play", "playing", "pause", "seeking", "seeked", "timeupdate", "ratechange", "volumechange", "loadedmetadata",
   "emptied"].forEach(function (type) {
    document.addEventListener(type, function (event) {
      if (event.target && event.target.id === "qx-video") followVideo();
    }, true);
  });
  // Played again from its end (the engine starts it over), or given another source: no seek is held back any more.
  ["play", "emptied"].forEach(function (type) {
    document.addEventListener(type, function (event) {
      if (event.target === endedVideo) endedVideo = null;
    }, true);
  });
  document.addEventListener("pellumo-patched", redraw);
  window.addEventListener("resize", redraw);
  document.addEventListener("scroll", function (event) {
    if (event.target && event.target.id === "qx-timeline-scroll") redraw();
  }, true);

  // Cutting and speeding up by hand: a drag on the timeline's lane selects a stretch (a click selects the one
  // between the split marks around it), and the grips of cut and speed blocks move their edges. Times go to the
  // application in seconds of the recording; it keeps the rules.
  var laneDrag = null;

  function laneTime(event) {
    var timeline = byId("qx-timeline");
    if (!timeline) return null;
    var box = timeline.getBoundingClientRect();
    if (!(box.width > 0)) return null;
    return Math.min(Math.max((event.clientX - box.left) / box.width, 0), 1) * qx.duration();
  }

  function laneMessage(done) {
    if (laneDrag.kind === "stretch") return { kind: "stretch", from: laneDrag.from, to: laneDrag.to };
    return { kind: "edge", what: laneDrag.what, index: laneDrag.index, start: laneDrag.start, end: laneDrag.end,
      done: done };
  }

  document.addEventListener("pointerdown", function (event) {
    if (event.button !== 0 || !qx.send || laneDrag) return;
    var target = event.target;
    var grip = target && target.closest && target.closest("#qx-timeline .cut .grip, #qx-timeline .speed .grip");
    var t = laneTime(event);
    if (t === null) return;
    if (grip) {
      var block = grip.closest(".cut, .speed");
      laneDrag = {
        kind: "edge", what: block.classList.contains("speed") ? "speed" : "cut",
        index: Number(block.getAttribute("data-index")), edge: grip.classList.contains("start") ? "start" : "end",
        start: Number(block.getAttribute("data-start")), end: Number(block.getAttribute("data-end")), moved: false,
      };
      swallowClick = true;
      document.documentElement.classList.add("qx-resizing");
      event.preventDefault();
      event.stopPropagation();
    } else if (inside(target, "#qx-lane") && !inside(target, ".speed")) {
      laneDrag = { kind: "stretch", from: t, to: t };
      event.preventDefault();
    }
  }, true);

  document.addEventListener("pointermove", function (event) {
    if (!laneDrag || !event.isPrimary) return;
    var t = laneTime(event);
    if (t === null) return;
    if (laneDrag.kind === "stretch") {
      laneDrag.to = t;
    } else {
      laneDrag.moved = true;
      laneDrag[laneDrag.edge] = t;
      post(laneMessage(false));
    }
  }, true);

  document.addEventListener("pointerup", function (event) {
    if (!laneDrag) return;
    var t = laneTime(event);
    if (t !== null && laneDrag.kind === "stretch") laneDrag.to = t;
    if (laneDrag.kind === "stretch" || laneDrag.moved) post(laneMessage(true));
    // A grip pressed and let go without moving is a click on its block.
    if (laneDrag.kind === "edge" && !laneDrag.moved) swallowClick = false;
    laneDrag = null;
    document.documentElement.classList.remove("qx-resizing");
  }, true);

  draw();
})();
