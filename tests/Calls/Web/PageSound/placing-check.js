// A microphone, the engine, a busy machine and the program's sound file, in
// plain script around the page's own recording code (PageRecording), far
// faster than real time. placingRun(t) plays one timeline: what the file holds
// (floats), which frames reached the page, what silence the page laid.
//
// The timeline `t` (times in seconds):
//   path      "large": the engine's 250 ms buffers (the PulseAudio
//             workaround's 250 ms) filled from the microphone's pieces of
//             pieceMs, stamped alike, handed on 30 ms after their last sample,
//             stamped early after the microphone gave nothing (see
//             engineBuffers());
//             "small": the engine's 10 ms buffers, each stamped at its time.
//   start     when the page is asked to record (the engine's clock); the
//             microphone's frames are counted from the engine's 0.
//   seconds   how long it records.
//   holes     [from, length]: the microphone hands over nothing.
//   lates     [from, length, delay]: buffers the engine hands on then reach
//             the page that much later (a busy page catching up after).
//   stalls    [from, length]: the page's renderer is stopped; the engine keeps
//             its oldest 110 buffers and drops the rest.
//   jitter    each buffer reaches the page up to this much later, at random
//             (seed), never before the one before it.
//   log       [from, to]: the buffers that came then are said (stamp, length,
//             arrival), with what the page laid.
//
// The sound: a beep of 100 ms at every whole second of the engine's clock,
// near silence between. Each sample says which frame it is: loud 0.5 or quiet
// 1/8192 times (1 + (frame mod 2^22 + 1) / 2^23), exact in a float, so that
// the file shows where each frame lies, which came twice and where silence
// went (tst_placing_logic reads it).
var PlacingCheck = (function () {
  "use strict";
  // Frames a second: the engine's 48 kHz, or fewer for speed (the page's
  // placing is in seconds; its large buffers stay large).
  var rate = 48000;
  // Frames are told apart modulo this: 87 s, far more than any fault moves
  // sound by.
  var idSpan = 1 << 22;
  var loud = 0.5, quiet = 1 / 8192;

  function isLoud(g) { var s = (g / rate) % 1; return s < 0.1; }
  function sample(g) { return (isLoud(g) ? loud : quiet) * (1 + ((g % idSpan) + 1) / 8388608); }
  function random(seed) {
    var state = seed >>> 0;
    return function () {
      state = (state + 0x6D2B79F5) >>> 0;
      var t = state;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  // The program's file of one recording, as the sound writer keeps it: each
  // piece at its frame, never over what is there; a hole before the last
  // piece's end moves what lies after it (only the last `movable` frames
  // move); a hole of fewer than no frames at 0 cuts the first sound.
  function soundFile() {
    var data = new Float32Array(rate * 60), frames = 0, next = 0, movable = 30 * rate, log = [];
    function room(n) {
      if (n <= data.length) return;
      var bigger = new Float32Array(Math.max(n, data.length * 2));
      bigger.set(data.subarray(0, frames));
      data = bigger;
    }
    function append(at, samples) {
      var count = samples.length;
      if (at < next) {
        var skip = Math.min(count, next - at);
        at += skip;
        samples = samples.subarray(skip);
        count -= skip;
      }
      if (count <= 0) return;
      room(at + count);
      data.set(samples, at);
      frames = Math.max(frames, at + count);
      next = at + count;
    }
    function hole(at, n) {
      if (n === 0 || at >= next) return;
      log.push([at, n]);
      if (n < 0) {
        var cut = Math.min(-n, next);
        if (at !== 0 || cut <= 0 || next > movable) return;
        data.copyWithin(0, cut, frames);
        frames -= cut;
        next -= cut;
        return;
      }
      at = Math.max(at, next - movable, 0);
      room(frames + n);
      data.copyWithin(at + n, at, next);
      data.fill(0, at, at + n);
      frames = Math.max(frames, next + n);
      next += n;
    }
    return { append: append, hole: hole, holes: log,
             samples: function () { return data.subarray(0, frames); } };
  }

  // The buffers the engine hands on, in order: {g: [[from, to)...] frames,
  // frames, stamp, handed} (engine's clock).
  function engineBuffers(t) {
    var large = t.path === "large", block = Math.round((large ? 0.25 : 0.01) * rate), small = block;
    var pieceFrames = Math.round((t.pieceMs || 20) / 1000 * rate);
    var holes = (t.holes || []).map(function (h) { return [Math.round(h[0] * rate), Math.round((h[0] + h[1]) * rate)]; });
    holes.sort(function (a, b) { return a[0] - b[0]; });
    // Well before the start, so that the engine has sound from before it.
    var g = Math.max(0, Math.round((t.start - 2) * rate)), end = Math.round((t.start + t.seconds) * rate);
    var out = [], lastStamp = -1, lastHanded = -1, h = 0, lastFrame = -1, early = 0, catchUp = 0;
    while (g < end) {
      var runs = [], n = 0;
      while (n < block && g < end) {
        while (h < holes.length && holes[h][1] <= g) h++;
        if (h < holes.length && holes[h][0] <= g) {
          // The small buffers are the engine's own: a hole skips whole ones.
          g = large ? holes[h][1] : g + Math.ceil((holes[h][1] - g) / small) * small;
          continue;
        }
        var until = Math.min(end, g + block - n, h < holes.length ? holes[h][0] : end);
        runs.push([g, until]);
        n += until - g;
        g = until;
      }
      if (n < block) break; // not full at the stop: never handed on
      // After the microphone gave nothing, the engine stamps the large
      // buffers early, by about half the silence and at most 2.2 s, and
      // catches up over the next seconds (as the real engine does).
      if (large) {
        runs.forEach(function (r) {
          if (lastFrame >= 0 && r[0] > lastFrame) {
            early = Math.max(early, Math.min(0.55 * (r[0] - lastFrame) / rate, 2.2));
            catchUp = Math.min(Math.max(early / 6, 0.03), 0.25);
          }
          lastFrame = r[1];
        });
      }
      var heard = large ? Math.ceil(lastFrame / pieceFrames) * pieceFrames / rate : runs[runs.length - 1][1] / rate;
      var handed = Math.max(heard + (large ? 0.03 : 0.01), lastHanded + (large ? 0.005 : 0.0001));
      var stamp = large ? Math.max(handed - 0.03 - block / rate - early, lastStamp + 0.005) : runs[0][0] / rate;
      early = Math.max(0, early - catchUp);
      lastHanded = handed;
      lastStamp = stamp;
      out.push({ runs: runs, frames: n, stamp: stamp, handed: handed });
    }
    if (!large) holdBack(out, Math.round(0.022 * rate));
    return out;
  }

  // The engine's sound processing hands on its small buffers `frames` behind
  // what it is given, stamped as what it is given: after a hole, the first
  // buffers carry the sound from before it.
  function holdBack(buffers, frames) {
    var queue = [], first = buffers.length ? buffers[0].runs[0][0] : 0;
    queue.push([first - frames, first]);
    buffers.forEach(function (b) {
      b.runs.forEach(function (r) { queue.push([r[0], r[1]]); });
      var runs = [], n = 0;
      while (n < b.frames) {
        var head = queue[0], take = Math.min(head[1] - head[0], b.frames - n);
        runs.push([head[0], head[0] + take]);
        n += take;
        head[0] += take;
        if (head[0] === head[1]) queue.shift();
      }
      b.runs = runs;
    });
  }

  // The microphone's sound from frame `from` to `to`, each frame once.
  function microphone(from, to) {
    var out = new Float32Array(to - from);
    for (var f = from; f < to; f++) out[f - from] = sample(f);
    return { from: from, samples: out };
  }
  function samplesOf(mic, b) {
    var out = new Float32Array(b.frames), o = 0;
    b.runs.forEach(function (r) {
      out.set(mic.samples.subarray(r[0] - mic.from, r[1] - mic.from), o);
      o += r[1] - r[0];
    });
    return out;
  }

  // Plays the timeline through the page's code and the file; says where the
  // frames went.
  function placingRun(t) {
    rate = t.rate || 48000;
    var rnd = random(t.seed || 1);
    var large = t.path === "large";
    var stop = t.start + t.seconds;
    var lates = t.lates || [], stalls = t.stalls || [];
    function lateness(at) {
      for (var i = 0; i < lates.length; i++)
        if (at >= lates[i][0] && at < lates[i][0] + lates[i][1]) return lates[i][2];
      return 0;
    }
    function stallOf(at) {
      for (var i = 0; i < stalls.length; i++)
        if (at >= stalls[i][0] && at < stalls[i][0] + stalls[i][1]) return stalls[i];
      return null;
    }

    var rec = PageRecording.create(false);
    if (!rec.silences) rec.silences = []; // (an older page's)
    var feed = PageRecording.drive(rec, t.start * 1000);
    var file = soundFile(), startedAt = null;
    function handOver(all) {
      PageRecording.takeSound(rec, all).forEach(function (p) {
        (p.holes || []).forEach(function (h) { file.hole(h[0], h[1]); });
        // (An older page's piece of holes alone has no sound at all.)
        var s = new Float32Array(p.frames || 0), o = 0;
        (p.parts || []).forEach(function (part) { s.set(part, o); o += part.length; });
        file.append(p.at, s);
      });
    }
    rec.ready = function () { handOver(false); };

    var buffers = engineBuffers(t);
    var micFrom = Infinity, micTo = 0;
    buffers.forEach(function (b) { micFrom = Math.min(micFrom, b.runs[0][0]); micTo = Math.max(micTo, b.runs[b.runs.length - 1][1]); });
    var mic = microphone(Math.min(micFrom, micTo), micTo);
    var reached = [], lastDelivery = 0, seenStall = {}, logged = [], tick = t.start + 0.25, fed = 0;
    for (var i = 0; i < buffers.length; i++) {
      var b = buffers[i];
      if (b.handed < t.start) continue; // read before the page asked: never its
      var delivery = Math.max(b.handed + lateness(b.handed) + (t.jitter || 0) * rnd(), lastDelivery + 0.0005);
      var stall = stallOf(b.handed);
      if (stall) {
        var key = String(stall[0]);
        seenStall[key] = (seenStall[key] || 0) + 1;
        if (seenStall[key] > 110) continue;
        delivery = Math.max(stall[0] + stall[1], lastDelivery) + 0.0005;
      }
      if (delivery >= stop) break;
      // The page's own hand-over every quarter second, between buffers.
      while (tick <= delivery) {
        var stalled = stallOf(tick);
        if (!stalled) handOver(false);
        tick = stalled ? stalled[0] + stalled[1] : tick + 0.25;
      }
      lastDelivery = delivery;
      b.runs.forEach(function (r) { reached.push(r); });
      var before = rec.silences.length;
      feed(samplesOf(mic, b), b.stamp * 1e6, rate, (delivery - t.start) * 1000);
      fed++;
      if (t.log && b.handed >= t.log[0] && b.handed < t.log[1])
        logged.push({ stamp: +b.stamp.toFixed(4), frames: b.frames, handed: +b.handed.toFixed(4),
                      arrival: +delivery.toFixed(4), first: +(b.runs[0][0] / rate).toFixed(4),
                      laid: rec.silences.slice(before) });
    }
    // The stop comes as the recording has run its time, or once the page
    // has taken the last buffer it took.
    if (feed.wait) feed.wait(Math.max(t.seconds * 1000, (lastDelivery - t.start) * 1000));
    PageRecording.stop(rec);
    handOver(true);
    // The frames that came, as runs [from, to) in order.
    reached.sort(function (x, y) { return x[0] - y[0]; });
    var runs = [];
    reached.forEach(function (r) {
      var last = runs[runs.length - 1];
      if (last && last[1] === r[0]) last[1] = r[1];
      else runs.push([r[0], r[1]]);
    });
    var laid = file.samples();
    return { timeline: t, rate: rate, sound: laid.buffer.slice(laid.byteOffset, laid.byteOffset + laid.byteLength),
             reached: runs, silences: rec.silences.slice(0, 40), holesSaid: file.holes.length, fed: fed, buffers: logged };
  }

  // A timeline at random (seed): `path`, 40-100 s long, started anywhere in a
  // second; holes of 0.15-10 s (one at the start, some in the middle, now
  // and then one up to the stop), each from and to a quiet moment (where in
  // the buffer filled across it a hole lies, only its sound can say), late
  // deliveries, now and then a stall of 2-60 s, arrival jitter up to
  // `jitter`.
  function randomTimeline(seed, path, jitter) {
    var rnd = random(seed * 7919 + 17);
    var start = 1 + Math.floor(rnd() * 3) + rnd();
    var seconds = 40 + Math.floor(rnd() * 60);
    var t = { path: path, pieceMs: rnd() < 0.7 ? 20 : 250, start: start, seconds: seconds, holes: [], lates: [],
              stalls: [], jitter: jitter * rnd(), seed: seed };
    var stop = start + seconds;
    // The sound comes back anywhere between beeps; it stops a quarter second
    // or more after one, so that the buffer filled across a hole holds no
    // beep before it (where in that buffer the hole lies, only its sound can
    // say: its longest quiet stretch).
    function quietAfter(at, least) {
      var s = Math.floor(at), f = at - s;
      if (f < least) return s + least;
      if (f > 0.9) return s + 1 + least;
      return at;
    }
    function hole(from, longest) {
      var length = 0.15 + rnd() * rnd() * (longest - 0.15);
      var to = quietAfter(from + length, 0.15);
      return [+from.toFixed(4), +(to - from).toFixed(4)];
    }
    if (rnd() < 0.5) t.holes.push([start, +(quietAfter(start + 0.15 + rnd() * 2, 0.15) - start).toFixed(4)]);
    var at = t.holes.length ? t.holes[0][0] + t.holes[0][1] + 2 : start + 2;
    while (at < stop - 14) {
      var pick = rnd();
      if (pick < 0.35) {
        var h = hole(quietAfter(at, 0.35), Math.min(10, stop - 12 - at));
        t.holes.push(h);
        at = h[0] + h[1];
      } else if (pick < 0.9) {
        var length = 0.5 + rnd() * 7.5;
        t.lates.push([at, length, 0.1 + rnd() * 0.4]);
        at += length + 0.5;
      } else if (stop - at > 30 && !t.stalls.length) {
        var stall = 2 + rnd() * rnd() * 58;
        t.stalls.push([at, stall]);
        at += stall;
      }
      at += 1 + rnd() * 3;
    }
    // The silence before the stop after seconds of sound: the page tells a
    // microphone that gave nothing more from one still holding its last piece
    // by how steadily the sound came before.
    if (rnd() < 0.4) {
      var last = quietAfter(stop - 0.3 - rnd() * 3, 0.35);
      if (last > at + 10) t.holes.push([+last.toFixed(4), +(stop - last).toFixed(4)]);
    }
    // A microphone in pieces of a quarter second hands over whole pieces: how
    // long it went silent within one, nothing can say.
    if (t.holes.length) t.pieceMs = 20;
    return t;
  }

  // 60 s on the large buffers, started anywhere in a second: the microphone
  // gives nothing for 0.4 s right after the start (unless `fromTheStart`),
  // then for 0.2, 0.4, 1.3, 3 and 10 s, each from half a second after a beep,
  // and for 2.4 s right before the stop; each buffer up to `jitter` late.
  function holePattern(seed, pieceMs, jitter, fromTheStart) {
    var rnd = random(seed * 104729 + 3);
    var start = 1 + rnd();
    var t = { path: "large", pieceMs: pieceMs, start: start, seconds: 60, jitter: jitter, seed: seed, lates: [], stalls: [],
              holes: fromTheStart ? [] : [[start, 0.4]] };
    var at = Math.ceil(start) + 3.5;
    [0.2, 0.4, 1.3, 3, 10].forEach(function (length) {
      t.holes.push([at, length]);
      at = Math.ceil(at + length) + 4.5 + Math.floor(rnd() * 3);
    });
    t.holes.push([start + 60 - 2.4, 2.4]);
    return t;
  }

  // The large buffers a real page took (PageRecording.lastBuffers(): the
  // engine's stamp, frames, when the page took them, the engine's clock
  // then) through the page's code again, silent, at 44.1 kHz as they came:
  // the silence it lays, [seconds, at, why] each.
  function replay(buffers) {
    var rec = PageRecording.create(false);
    var feed = PageRecording.drive(rec, buffers[0][4] - buffers[0][2]);
    rec.ready = function () { PageRecording.takeSound(rec, false); };
    buffers.forEach(function (b) { feed(new Float32Array(b[1]), b[0], 44100, b[2]); });
    // The stop, two and a half seconds after the last buffer (an older
    // page's clock stays where the last buffer came).
    if (feed.wait) feed.wait(buffers[buffers.length - 1][2] + 2500);
    PageRecording.stop(rec);
    return rec.silences.map(function (s) { return [s.seconds, s.at, s.why]; });
  }

  return { placingRun: placingRun, randomTimeline: randomTimeline, holePattern: holePattern, replay: replay };
})();
