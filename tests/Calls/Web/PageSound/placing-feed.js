// A microphone, the engine and a busy machine, faster than real time: the
// timeline's frames are known by their value ((frame mod 30000) + 1 as PCM),
// fed to a recording through `feed` (PageRecording.drive's) as the engine
// would hand them over. `path`: "large" (12000-frame buffers filled from the
// microphone's `pieceMs` pieces, stamped alike, the PulseAudio workaround's)
// or "small" (the engine's 10 ms buffers, each stamped at its time). Late
// deliveries that catch up, holes of the microphone and stops of the page
// (the engine keeps its oldest 110 buffers, drops the rest) come at random
// (`seed`). Returns { more(seconds): feeds that much more of the timeline,
// true once all is fed; expected(frame): whether that frame reached the page;
// said: what happened }.
function placingFeed(path, seconds, pieceMs, seed, feed) {
  var rate = 48000, large = path === "large", block = large ? 12000 : 480;
  var state = seed >>> 0;
  function random() {
    state = (state + 0x6D2B79F5) >>> 0;
    var t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }
  function grid(s) { return Math.round(s * rate / 480) * 480 / rate; }
  var holes = [], lates = [], stalls = [];
  var fixedStalls = [[0.2, 2], [0.45, 20], [0.7, 60]];
  var t = 4;
  while (t < seconds - 25) {
    var due = fixedStalls.length && t >= fixedStalls[0][0] * seconds ? fixedStalls.shift() : null;
    if (due) {
      stalls.push({ from: t, length: due[1] });
      t += due[1];
    } else if (random() < 0.75) {
      var length = 0.5 + random() * 7.5;
      lates.push({ from: t, length: length, delay: 0.1 + random() * 0.4 });
      t += length + 0.5;
    } else {
      var hole = grid(0.15 + random() * random() * 9.85);
      holes.push({ from: grid(t), length: hole });
      t += hole;
    }
    t += 1 + random() * 2;
  }
  function inHole(frame) {
    var s = frame / rate;
    for (var i = 0; i < holes.length; i++)
      if (s >= holes[i].from && s < holes[i].from + holes[i].length) return true;
    return false;
  }
  function lateness(at) {
    for (var i = 0; i < lates.length; i++)
      if (at >= lates[i].from && at < lates[i].from + lates[i].length) return lates[i].delay;
    return 0;
  }
  function stallOf(at) {
    for (var i = 0; i < stalls.length; i++)
      if (at >= stalls[i].from && at < stalls[i].from + stalls[i].length) return stalls[i];
    return null;
  }
  // Which frames reached the page: runs of [from, to).
  var reached = [];
  function note(frames) {
    var last = reached[reached.length - 1];
    frames.forEach(function (r) {
      if (last && last[1] === r[0]) last[1] = r[1];
      else { last = [r[0], r[1]]; reached.push(last); }
    });
  }
  var frame = 0, total = seconds * rate, lastDelivery = 0, lastStamp = -1, pieceFrames = Math.round(pieceMs / 1000 * rate);
  var dropped = 0, kept = 0, stallsSeen = {};
  // The next buffer the engine fills: its frames' runs and when it is full.
  function nextBuffer() {
    var runs = [], n = 0;
    while (n < block && frame < total) {
      if (inHole(frame)) { frame += large ? 1 : 480; continue; }
      var until = frame + 1;
      while (until < total && until - frame < block - n && !inHole(until)) until++;
      runs.push([frame, until]);
      n += until - frame;
      frame = until;
    }
    if (!n) return null;
    var lastFrame = runs[runs.length - 1][1];
    // A microphone in pieces hands over each whole piece once it is heard.
    var heard = large ? Math.ceil(lastFrame / pieceFrames) * pieceFrames / rate : lastFrame / rate;
    return { runs: runs, frames: n, heard: heard };
  }
  function value(f) { return ((f % 30000) + 1.5) / 32767; }
  function samples(b) {
    var out = new Float32Array(b.frames), o = 0;
    b.runs.forEach(function (r) { for (var f = r[0]; f < r[1]; f++) out[o++] = value(f); });
    return out;
  }
  function more(stretch) {
    var until = Math.min(total, frame + stretch * rate);
    while (frame < until) {
      var b = nextBuffer();
      if (!b) break;
      var natural = b.heard + (large ? 0.03 : 0.01);
      var stamp = large ? Math.max(natural - 0.03 - block / rate, lastStamp + 0.005) : b.runs[0][0] / rate;
      lastStamp = stamp;
      var delivery = Math.max(natural + lateness(natural), lastDelivery + 0.0005);
      var stall = stallOf(natural);
      if (stall) {
        var key = String(stall.from);
        stallsSeen[key] = (stallsSeen[key] || 0) + 1;
        if (stallsSeen[key] > 110) { dropped += b.frames; continue; }
        kept++;
        delivery = Math.max(stall.from + stall.length, lastDelivery) + 0.0005;
      }
      lastDelivery = delivery;
      note(b.runs);
      feed(samples(b), stamp * 1e6, rate, delivery * 1000);
    }
    return frame >= total;
  }
  function expected(f) {
    var lo = 0, hi = reached.length - 1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (f < reached[mid][0]) hi = mid - 1;
      else if (f >= reached[mid][1]) lo = mid + 1;
      else return true;
    }
    return false;
  }
  return { more: more, expected: expected, reached: reached,
           said: function () {
             return { lates: lates.length, holes: holes.map(function (h) { return [+h.from.toFixed(3), +h.length.toFixed(3)]; }),
                      stalls: stalls.map(function (s) { return s.length; }), droppedSeconds: dropped / rate,
                      holeCount: holes.length + stalls.filter(function (s) { return stallsSeen[String(s.from)] > 110; }).length };
           } };
}
