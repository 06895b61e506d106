// The microphone's sound of a recording, as the call and room pages take it.
// The program runs this before a page's own script; the page keeps the rest
// (its state, its messages, which microphone it reads, when a recording is
// its current one) and hands over what this gathers.
//
// A recording is an object of the page's own, made by create(): the sound it
// has not handed over yet (chunks of floats at `rate` frames a second, from
// frame `at` of the recording on), where its first sample was taken
// (startedAt, ms since the epoch) and its muted stretches (mutes). The page
// takes the sound whose place is settled as pieces (take()) while it records,
// and the rest at the stop, so that it holds only seconds of it.
window.PageRecording = (function () {
  "use strict";

  // Sound missing this long or longer among the large buffers is put back:
  // shorter than a hole a listener notices (0.15 s), longer than the large
  // buffers' arrival strays from the page's clock.
  var gapSeconds = 0.1;
  // How long the large buffers' arrival is watched before sound is taken for
  // missing: a busy machine or page hands them over late, seconds of them,
  // and then catches up; only a count that stays behind the clock this long
  // is a hole. The sound is handed over meanwhile, placed as if none were
  // missing, and a hole found later moves what came after it (see take()).
  var windowSeconds = 10;
  // At the stop, how long after a buffer others must have come for what they
  // say of it to count: longer than the engine takes to hand on a piece.
  var lastSeconds = 0.5;
  // The large buffers of the PulseAudio workaround, where none came yet: the
  // engine hands one on once it is full.
  var largeSeconds = 0.25;
  // The small buffers' sound the engine still holds at the stop: its
  // processing's 22 ms and a buffer not full yet.
  var smallHeldSeconds = 0.03;
  // A hole this long or longer lies where the buffers' stamps jump: after a
  // stopped page the engine hands on the oldest buffers it kept first, then
  // the newest, and the page's clock cannot tell between which the sound is
  // missing. Shorter ones lie in the buffer whose arrival shows them.
  var locateSeconds = 1;
  // The engine stamps the large buffers by the sound server's clock, away
  // from a busy page, so their stamps say a hole's length where the page's
  // arrival mixes in its own lateness. But after a hole (and as the
  // recording starts) it stamps the sound that follows early, by up to a
  // few seconds, and catches up over the next seconds, in steps of tenths
  // or hundredths: a buffer's stamp counts only where the stamps of the
  // buffers that came this long before it, or this long after it, lag as
  // it does, within the slack (before a hole, only those before it do).
  // As the recording starts the engine's stamps wander for seconds, in
  // steps that small, and lag behind a hole by buffers: in its first
  // unsteadyStartSeconds a stamp counts only where those of the buffers
  // startSteadySeconds around it lag as it does (a wandering stamp drifts
  // beyond the slack over that long), and none counts for where the
  // recording starts (by arrival, see leadChecked()).
  var steadySeconds = 1;
  var unsteadyStartSeconds = 3;
  var startSteadySeconds = 2;

  // Shorter than any gap a listener hears, longer than a buffer's timestamp
  // strays from where the last one ends.
  var slackSeconds = 0.03;
  // The engine's own buffers are 10 ms (480 frames at 48 kHz).
  var stampedFrames = 1024;
  // The engine's sound processing hands over the last 22 ms or so it was
  // given only once more sound comes, stamped as that sound: after a hole,
  // its first two buffers carry the sound from before it, and the next
  // begins with the rest of that sound run into the new.
  var lateBuffers = 2;
  var pieceRoundingSeconds = 0.02;
  // The engine hands a large buffer on within 30 ms of its last sound, and
  // none it handed on before the page asked is the page's: the buffer after
  // one from before the start holds at most this much from before it.
  var keptBeforeSeconds = 0.05;
  var spliceSeconds = 0.005;

  // How many of the microphone's buffers wait for a page whose script is busy:
  // minutes of the largest, seconds of the smallest (10 ms). While the page's
  // renderer is stopped they cannot come this far: the engine holds 110 of them
  // itself and drops the rest, laid as silence at their time (see lay()).
  var heldBuffers = 1000;

  // A buffer the engine had before the page asked for the microphone's
  // sound comes at once: the first sound is handed over this long after the
  // start, once what came too soon to be new is known and dropped.
  var firstSeconds = 0.3;
  // The small buffers' first seconds say whether the microphone gave nothing
  // as the recording started (silence goes first then); no sound is due much
  // later than the page's clock plus this.
  var placingSeconds = 10;
  // The most a page can be found behind the engine for its whole first
  // seconds (see leadChecked()).
  var behindSeconds = 0.5;
  // Sound is offered for hand-over (rec.ready) once this much waits: a page
  // that goes keeps what it handed over.
  var readySeconds = 0.25;

  // The recording made last, for what silence it laid (lastSilences()).
  var lastRecording = null;

  // Silence laid where sound went missing, and why, for those who measure
  // the pages (seconds of the recording); the most recent thousand.
  function noteSilence(rec, at, frames, why) {
    if (rec.silences.length >= 1000) rec.silences.shift();
    rec.silences.push({ at: +(at / rec.rate).toFixed(3), seconds: +(frames / rec.rate).toFixed(3), why: why });
  }

  // The large buffers as they came, for those who measure the pages: the
  // engine's stamp (microseconds), frames, when the page took it (ms after
  // it began; and on the engine's clock, where known) and the frames laid
  // before it; the most recent thousand.
  function noteBuffer(rec, stamp, frames, now) {
    if (rec.buffers.length >= 1000) rec.buffers.shift();
    rec.buffers.push([stamp, frames, +(now - rec.pageStart).toFixed(1), rec.frames - frames,
                      rec.engineOffset === null ? null : +(now + rec.engineOffset).toFixed(1)]);
  }

  // A recording with no sound yet; `muted`: the microphone is muted as it
  // starts. `ready`, where the page sets it, is called when sound waits to
  // be taken.
  function create(muted) {
    return lastRecording = { chunks: [], unsettled: [], holes: [], silences: [], buffers: [], at: 0, rate: 48000, frames: 0, startedAt: null, mutes: [],
             muteFrom: muted ? 0 : null, stamped: false, placed: false, reader: null, context: null, source: null,
             node: null, sink: null, ready: null, clock: function () { return performance.now(); } };
  }

  // Takes the sound of `track` into the recording for as long as isCurrent()
  // says it is the page's recording. Nothing where sound comes; where it
  // cannot, what kept it from coming.
  function start(rec, track, isCurrent) {
    if (readMicrophone(rec, track, isCurrent)) return null;
    return listen(rec, track, isCurrent);
  }

  // Stops taking sound; what was not handed over yet stays in the recording
  // (take(rec, true)).
  function stop(rec) {
    if (rec.context) {
      try { rec.source.disconnect(); rec.node.disconnect(); rec.sink.disconnect(); } catch (e) {}
      rec.context.close();
    }
    if (rec.reader) rec.reader.cancel().catch(function () {});
    if (rec.stamped) {
      layOwed(rec);
      // A recording shorter than its placing seconds is placed by what came.
      if (!rec.leadChecked) leadChecked(rec);
      rec.stopSpread = lagSpread(rec.unsettled);
      settleHoles(rec, true);
      layToTheStop(rec);
    }
    noteMute(rec, false);
  }

  // A piece handed over is at most this long, in seconds.
  var pieceSeconds = 1;

  // The sound gathered so far (all of it: once stopped, nothing more comes),
  // as pieces {at, rate, data, holes}: `at` the recording's frame its first
  // sample is, `data` 16-bit little-endian mono PCM in Base64. `holes`, where
  // there are any, come first: [frame, frames] each, in order, silence found
  // missing before sound already handed over, which moves the sound from that
  // frame on (and `at` counts it); [0, -frames]: that much of the first sound
  // goes, from before the start. The recording keeps none of it any more.
  // The first sound waits a moment (see firstSeconds).
  function take(rec, all) {
    return takeSound(rec, all).map(function (p) {
      var piece = { at: p.at, rate: p.rate, data: pcmBase64(p.parts, p.frames) };
      if (p.holes) piece.holes = p.holes;
      return piece;
    });
  }

  // The same pieces with their sound as it is laid: `parts` (floats) of
  // `frames` in all, in place of `data`.
  function takeSound(rec, all) {
    if (rec.stamped && !rec.placed) {
      if (!all && rec.clock() - rec.pageStart < firstSeconds * 1000) return [];
      place(rec);
    }
    var rate = Math.round(rec.rate);
    var pieceFrames = Math.round(pieceSeconds * rate);
    var pieces = [], parts = [], frames = 0;
    function piece() {
      if (!frames) return;
      pieces.push({ at: rec.at, rate: rate, parts: parts, frames: frames });
      rec.at += frames;
      parts = [];
      frames = 0;
    }
    for (var i = 0; i < rec.chunks.length; i++) {
      var c = rec.chunks[i];
      while (c.length) {
        var part = c.subarray(0, Math.min(c.length, pieceFrames - frames));
        parts.push(part);
        frames += part.length;
        c = c.subarray(part.length);
        if (frames >= pieceFrames) piece();
      }
    }
    piece();
    rec.chunks = [];
    if (rec.holes.length) {
      if (!pieces.length) pieces.push({ at: rec.at, rate: rate, parts: [], frames: 0 });
      pieces[0].holes = rec.holes;
      rec.holes = [];
    }
    return pieces;
  }

  // How many frames of sound the recording holds that it has not handed over.
  function heldFrames(rec) {
    var frames = rec.owed || 0;
    rec.chunks.forEach(function (c) { frames += c.length; });
    return frames;
  }

  // Where the recording's first sample was taken, in ms since the epoch, where
  // the page records through a sound graph: the earliest of "now, less the sound
  // recorded so far" over its pieces. A piece handled late (a busy page) only
  // gives a later time, so the earliest is the truest; the program places the
  // sound in its film by it.
  function notePiece(rec, frames) {
    rec.frames += frames;
    var start = Date.now() - rec.frames * 1000 / rec.rate;
    if (rec.startedAt === null || start < rec.startedAt) rec.startedAt = start;
  }

  // The page is told that sound waits, once enough does.
  function offer(rec) {
    if (rec.ready && heldFrames(rec) >= readySeconds * rec.rate) rec.ready();
  }

  // The recording's time now, in ms from its first sample.
  function recordingTime(rec) {
    return rec.startedAt === null ? 0 : Math.max(0, Date.now() - rec.startedAt);
  }

  // Muted stretches (ms of the recording) are the user's silence, not sound
  // lost: the program is told.
  function noteMute(rec, on) {
    if (on && rec.muteFrom === null) rec.muteFrom = recordingTime(rec);
    if (!on && rec.muteFrom !== null) {
      rec.mutes.push([Math.round(rec.muteFrom), Math.round(recordingTime(rec))]);
      rec.muteFrom = null;
    }
  }

  // Where the engine cannot hand over the microphone's own buffers: a sound
  // graph, whose script node takes its largest buffer, as the engine renders
  // a page's sound in bursts of its whole sound buffer and a smaller one is
  // written over before it is read. Its output goes nowhere audible.
  function listen(rec, track, isCurrent) {
    try {
      var context = new AudioContext();
      rec.context = context;
      rec.rate = context.sampleRate;
      rec.source = context.createMediaStreamSource(new MediaStream([track]));
      rec.node = context.createScriptProcessor(16384, 1, 1);
      rec.sink = context.createGain();
      rec.sink.gain.value = 0;
      rec.node.onaudioprocess = function (e) {
        if (!isCurrent()) return;
        rec.chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
        notePiece(rec, e.inputBuffer.length);
        offer(rec);
      };
      rec.source.connect(rec.node);
      rec.node.connect(rec.sink);
      rec.sink.connect(context.destination);
      return null;
    } catch (e) {
      if (rec.context) rec.context.close().catch(function () {});
      rec.context = null;
      rec.node = null;
      return e;
    }
  }

  // The microphone's own buffers, whole and in order as they come. A sound
  // graph in between runs on the output's clock: it pads with silence whatever
  // comes later than it asks (a microphone handing over large pieces), and its
  // script node loses and repeats pieces when the output renders in bursts.
  // False where the engine cannot.
  function readMicrophone(rec, track, isCurrent) {
    var reader;
    try {
      reader = new MediaStreamTrackProcessor({ track: track, maxBufferSize: heldBuffers }).readable.getReader();
    } catch (e) {
      return false;
    }
    rec.reader = reader;
    begin(rec);
    function next() {
      reader.read().then(function (r) {
        if (r.done) return;
        try {
          if (isCurrent()) arrived(rec, firstChannel(r.value), r.value.timestamp, r.value.sampleRate);
        } catch (e) {
          // A buffer it cannot read is lost, not the rest of the recording.
        } finally {
          r.value.close();
        }
        next();
      }, function () {});
    }
    next();
    return true;
  }

  // A recording that takes the microphone's buffers each with its timestamp
  // starts now: it is placed to begin here (see place()), so this is its first
  // sample's time.
  function begin(rec) {
    rec.stamped = true;
    rec.pageStart = rec.clock();
    rec.startedAt = Date.now();
    rec.frames = 0;
    rec.lead = Infinity;
    rec.leadChecked = false;
    rec.large = false;
    rec.next = null;
    // The large buffers still watched, oldest first (see noteArrival()); the
    // least any lagged once settled (as soon as a buffer can come: the
    // engine's own delay); the last settled one.
    rec.unsettled = [];
    rec.floor = Infinity;
    rec.lateFloor = Infinity;
    // The same by the engine's stamps (see steadyLag()): the least a
    // settled buffer with a steady stamp lagged after it, and the least any
    // such buffer was taken after its stamp and length.
    rec.stampFloor = Infinity;
    rec.leastLate = Infinity;
    rec.last = null;
    // The most the engine may keep back of a piece (see noteArrival()).
    rec.keptFrames = 0;
    rec.lastStamp = null;
    // How long the microphone's pieces are (the most frames the engine
    // stamped alike), the buffers stamped alike last, the last large buffer's
    // length (see layToTheStop()).
    rec.alikeFrames = 0;
    rec.pieceFrames = 0;
    rec.lastLarge = 0;
    // The least a small buffer came after the sound laid up to it, seconds.
    rec.smallFloor = Infinity;
    // The engine stamps the microphone's buffers on the system's monotonic
    // clock, away from the page's renderer; the program says how far the
    // wall clock is ahead of it. That many milliseconds added to the page's
    // clock give the engine's (null: not known).
    var ahead = window.fgWallAheadOfEngineMs;
    rec.engineOffset = typeof ahead === "number" && isFinite(ahead) ? performance.timeOrigin - ahead : null;
    // The least any buffer came after its stamp plus its length, in seconds,
    // until the recording is placed (see leadChecked()).
    rec.behind = Infinity;
    // Whether a buffer from before the start was dropped (see arrived()).
    rec.droppedBefore = false;
  }

  // One of the microphone's buffers as it comes: `samples` (floats) at `rate`,
  // its first sample taken at `timestamp` (microseconds, the engine's clock).
  function arrived(rec, samples, timestamp, rate) {
    rec.rate = rate;
    // A large buffer the engine's clock says was heard whole before the page
    // asked is from before the start, however late the page took it: taken
    // late it looks like the first sound after a silence at the start, and
    // would keep that silence from being laid. (After a silence the engine
    // stamps early, but only the sound that follows it: a buffer that holds
    // any still ends after the start.)
    // (Its stamp may end up to a piece of the microphone's after its last
    // sound: the engine hands a buffer on once the piece that fills it is
    // in, and stamps it as if it ended with that piece.)
    if (!rec.frames && rec.engineOffset !== null && timestamp > 0 && samples.length > stampedFrames
        && timestamp / 1000 + samples.length * 1000 / rate <= rec.pageStart + rec.engineOffset + pieceRoundingSeconds * 1000) {
      rec.droppedBefore = true;
      return;
    }
    // (A buffer the engine gave no time, as it now and then does for a
    // whole track, says nothing of it: NaN.)
    if (rec.engineOffset !== null && !rec.leadChecked) {
      var stampEnd = timestamp / 1000 + samples.length * 1000 / rate - rec.engineOffset;
      rec.behind = timestamp > 0 ? Math.min(rec.behind, (rec.clock() - stampEnd) / 1000) : NaN;
    }
    lay(rec, samples, timestamp);
    // No buffer comes before its last sound has been heard: the earliest any
    // came places the recording on the page's clock.
    var end = rec.frames / rec.rate;
    if (!rec.leadChecked) {
      if (end <= placingSeconds) rec.lead = Math.min(rec.lead, (rec.clock() - rec.pageStart) / 1000 - end);
      else leadChecked(rec);
    }
    settleHoles(rec, false);
    if (rec.placed || rec.clock() - rec.pageStart >= firstSeconds * 1000) offer(rec);
  }

  // A recording fed by hand as the microphone would, for trying how it lays
  // and hands over sound faster than it can be heard: after drive(rec), each
  // feed() is one buffer, and the page's clock is where feed() says it came
  // (by default, as its last sample is heard: `timestamp` plus its length).
  // The engine's clock is `engineOffset` ms ahead of the page's (undefined:
  // not known).
  function drive(rec, engineOffset) {
    var now = 0;
    rec.clock = function () { return now; };
    begin(rec);
    rec.engineOffset = engineOffset === undefined ? null : engineOffset;
    var feed = function (samples, timestamp, rate, arrivedMs) {
      rate = rate || 48000;
      now = arrivedMs === undefined ? timestamp / 1000 + samples.length * 1000 / rate : arrivedMs;
      arrived(rec, samples, timestamp, rate);
    };
    // The page's clock moves on with no buffer (to the stop, say).
    feed.wait = function (untilMs) { now = Math.max(now, untilMs); };
    return feed;
  }

  // Each buffer at its own time: where its timestamp (microseconds, on the
  // engine's clock, not the page's) says it follows the last one's end. Sound
  // that never came becomes silence as long, so that what follows keeps its
  // place: a microphone that gave nothing for a while, or buffers the engine
  // dropped while the page did not take them (its renderer stopped longer than
  // the engine holds them, about a second of 10 ms buffers). A buffer that
  // overlaps what is laid gives only the rest: nothing is heard twice. Buffers
  // within the slack of each other follow on, so the clocks' jitter and drift
  // cut nothing. Only the engine's own small buffers are stamped each at its
  // time: the larger ones of a microphone with a fixed latency come in pieces
  // stamped alike, and follow on as they come (see noteArrival()). The first
  // buffers after a hole still carry the sound from before it (see
  // lateBuffers): they follow that sound, and the silence comes after them.
  function lay(rec, chunk, timestamp) {
    var rate = rec.rate;
    var large = chunk.length > stampedFrames;
    var jump = rec.next === null || large ? 0 : (timestamp - rec.next) * rate / 1e6;
    rec.next = timestamp + chunk.length * 1e6 / rate;
    // No sound is due much later than now: a timestamp that says so is not
    // trusted with a recording's worth of silence.
    var latest = ((rec.clock() - rec.pageStart) / 1000 + placingSeconds) * rate - rec.frames;
    jump = Math.round(Math.min(jump, Math.max(0, latest)));
    if (jump > slackSeconds * rate) {
      layOwed(rec);
      noteSilence(rec, rec.frames, jump, "the microphone's stamps skip it");
      rec.owed = jump;
      rec.late = lateBuffers;
    } else if (jump < -slackSeconds * rate) {
      chunk = chunk.subarray(Math.min(chunk.length, -jump));
    }
    // Where that sound ran into the new: silence, not a sliver out of place.
    if (rec.late === 0) {
      chunk.fill(0, 0, Math.min(chunk.length, Math.round(spliceSeconds * rate)));
      rec.late = null;
    }
    if (chunk.length) {
      rec.chunks.push(chunk);
      rec.frames += chunk.length;
      if (large) noteArrival(rec, chunk, timestamp);
      else rec.smallFloor = Math.min(rec.smallFloor, (rec.clock() - rec.pageStart) / 1000 - rec.frames / rate);
      if (rec.placed && rec.firstLarge === null) rec.firstLarge = large ? chunk.length : 0;
    }
    if (rec.late && --rec.late === 0) layOwed(rec);
  }

  // The microphone's silence right before the stop: no buffer after it says
  // it, so the page's clock does. As much as the sound laid lags the clock
  // now beyond the least it lagged, less what a microphone that gave all it
  // had may still hold back (its last piece and the large buffer the engine
  // had not filled, handed on up to lastSeconds late), goes on as silence:
  // the recording lasts until about the stop, and a healthy one ends with
  // its sound.
  function layToTheStop(rec) {
    var now = (rec.clock() - rec.pageStart) / 1000;
    var floor = rec.large ? lagFloor(rec) : rec.smallFloor;
    var frames = Math.round((now - rec.frames / rec.rate - floor) * rec.rate);
    // The small buffers are laid by their stamps: the engine's clock says
    // how long ago the last one's sound was heard (a busy page takes each
    // of them late, and may never take one as soon as it could).
    if (!rec.large && rec.engineOffset !== null && rec.next > 0)
      frames = Math.round((rec.clock() + rec.engineOffset - rec.next / 1000) / 1000 * rec.rate);
    // So does a large one's steady stamp (see steadyLag()): a busy page's
    // lateness then is not taken for silence, nor is less laid for it.
    var last = rec.last;
    if (rec.large && rec.engineOffset !== null && last && steadyLag(rec, last) !== last.lag)
      frames = Math.round((rec.clock() + rec.engineOffset - last.stamp / 1000) / 1000 * rec.rate)
             - (rec.frames - last.start);
    var buffer = rec.large ? Math.max(rec.lastLarge, largeSeconds * rec.rate) : 0;
    // A microphone that hands over seconds at a time still holds up to a
    // piece: as much as the buffers of the last seconds watched lagged apart
    // (and a busy page's lateness then, or a hole, is not laid either).
    var piece = Math.max(rec.pieceFrames, Math.round((rec.stopSpread || 0) * rec.rate));
    var held = rec.large ? buffer + (piece > buffer ? piece : 0) + lastSeconds * rec.rate
                         : (smallHeldSeconds + gapSeconds) * rec.rate;
    frames -= Math.round(held);
    if (!isFinite(frames) || frames <= 0) return;
    noteSilence(rec, rec.frames, frames, "nothing came before the stop");
    rec.chunks.push(new Float32Array(frames));
    rec.frames += frames;
  }

  // How far apart the large buffers `list` lagged, in seconds: by their
  // arrival, as a microphone in pieces of seconds hands them over (a busy
  // page's lateness looks the same, and what it holds never comes either).
  function lagSpread(list) {
    if (list.length < 2) return 0;
    var lags = list.map(function (b) { return b.lag; });
    return Math.max.apply(null, lags) - Math.min.apply(null, lags);
  }

  // The silence of the last hole, once the sound from before it has come (or
  // the recording stops first).
  function layOwed(rec) {
    if (rec.owed) {
      rec.chunks.push(new Float32Array(rec.owed));
      rec.frames += rec.owed;
    }
    rec.owed = 0;
  }

  // `frames` of silence at the recording's frame `at`: into the sound held,
  // or, where that was handed over, said to the program with the next piece.
  // (A hole of fewer than no frames, at 0, says how much of the first sound
  // handed over came from before the start: see leadChecked().)
  function insertSilence(rec, at, frames) {
    rec.frames += frames;
    if (at < rec.at) {
      rec.holes.push([at, frames]);
      rec.at += frames;
      return;
    }
    var from = rec.at;
    for (var i = 0; i < rec.chunks.length; i++) {
      var c = rec.chunks[i];
      if (at < from + c.length) {
        var cut = at - from;
        var parts = cut ? [c.subarray(0, cut), new Float32Array(frames), c.subarray(cut)] : [new Float32Array(frames), c];
        rec.chunks.splice.apply(rec.chunks, [i, 1].concat(parts));
        return;
      }
      from += c.length;
    }
    rec.chunks.push(new Float32Array(frames));
  }

  // The first seconds place the recording on the page's clock: where their
  // buffers all came later than they could have, the microphone gave
  // nothing as the recording started, and silence that long goes first;
  // where one came sooner than its sound could have been heard since the
  // start, that much of the first sound is from before it and goes (later
  // holes of the large buffers are measured against what they lag after).
  function leadChecked(rec) {
    rec.leadChecked = true;
    if (!isFinite(rec.lead)) return;
    // Unless the page took every one of them late: both renderers on a busy
    // machine. The engine stamps the sound away from the page, as it is
    // heard; a page that took each buffer well after its stamp and length,
    // the first to the last, was that much behind, and arrival alone would
    // keep that much from before the start. Stamps are not trusted alone:
    // after the microphone gave nothing the engine stamps the sound that
    // follows as if it had come sooner, then catches up over seconds, so
    // only what holds for every buffer counts, and never more than
    // behindSeconds.
    if (isFinite(rec.behind)) rec.lead -= Math.min(Math.max(0, rec.behind), behindSeconds);
    var frames = Math.round(rec.lead * rec.rate);
    if (!frames) return;
    if (frames < 0) {
      frames = Math.max(frames, -rec.at);
      if (!frames) return;
      rec.holes.push([0, frames]);
      rec.at += frames;
      rec.frames += frames;
    } else {
      if (rec.lead > gapSeconds) {
        noteSilence(rec, 0, frames, "nothing came as the recording started");
        // The first large buffer came that much later than it could have:
        // the engine filled it with what it had from before the start (where
        // in it is not known) and what came after. It goes silent.
        // (Where the buffer from before the start was dropped, only its
        // first keptBeforeSeconds: the first one kept holds at most that
        // from before the start, and its sound after the hole is the
        // recording's.)
        var first = rec.firstLarge || 0;
        if (rec.droppedBefore) first = Math.min(first, Math.round(keptBeforeSeconds * rec.rate));
        if (first && rec.at === 0 && rec.chunks.length && rec.chunks[0].length >= first) {
          rec.chunks[0] = new Float32Array(rec.chunks[0]);
          rec.chunks[0].fill(0, 0, first);
        } else if (first && rec.at >= first) {
          rec.holes.push([0, -first]);
          rec.at -= first;
          rec.frames -= first;
          insertSilence(rec, 0, first);
        }
      }
      insertSilence(rec, 0, frames);
    }
    rec.lead -= frames / rec.rate;
    rec.floor -= frames / rec.rate;
    rec.stampFloor -= frames / rec.rate;
    rec.smallFloor -= frames / rec.rate;
    rec.unsettled.forEach(function (b) {
      b.start += frames;
      b.lag -= frames / rec.rate;
    });
  }

  // The large buffers' own timestamps say little of a stretch the microphone
  // gave nothing: the page's clock does. No buffer comes before its sound was
  // heard, so how far the sound laid lags the page's clock is least when a
  // buffer comes as soon as it can; it grows by the length of any sound that
  // never came, and stays so. A buffer that comes late says nothing by
  // itself: a microphone that hands over seconds at a time, a busy page or
  // machine, is waited for, then catches up. So each buffer is watched for
  // windowSeconds: where every buffer from it on still lags more than any
  // settled one did, that much sound went missing there.
  function noteArrival(rec, chunk, timestamp) {
    var now = rec.clock();
    rec.large = true;
    // A microphone that hands over more than a buffer at a time: the engine
    // stamps the buffers it fills from one piece alike, and keeps what does
    // not fill one for the next piece. Each piece's last buffer then ends
    // anywhere up to a buffer before the piece did, and lags by that much
    // more: as long a stretch can go missing unseen.
    // Buffers the engine gave no time say nothing of it.
    if (timestamp > 0) {
      var alike = rec.lastStamp !== null && Math.abs(timestamp - rec.lastStamp) < chunk.length * 1e6 / rec.rate / 2;
      if (alike) rec.keptFrames = Math.max(rec.keptFrames, chunk.length);
      rec.alikeFrames = (alike ? rec.alikeFrames : 0) + chunk.length;
      rec.pieceFrames = Math.max(rec.pieceFrames, rec.alikeFrames);
      rec.lastLarge = chunk.length;
      rec.lastStamp = timestamp;
    }
    var b = { start: rec.frames - chunk.length, quiet: quietPoint(chunk, rec.rate), stamp: timestamp, at: now,
              lag: (now - rec.pageStart) / 1000 - rec.frames / rec.rate,
              steady: timestamp > 0 ? null : false,
              late: (now - rec.pageStart) / 1000 - timestamp / 1e6 - chunk.length / rec.rate };
    // Whether the stamps of those before it lag as its does, and whether
    // it lags as those not yet known steady did (see steadySeconds).
    var stampLag = function (e) { return e.lag - e.late; };
    for (var k = rec.unsettled.length - 1; b.steady === null && k >= 0; k--) {
      var e = rec.unsettled[k];
      if (e.stamp <= 0 || Math.abs(stampLag(e) - stampLag(b)) > slackSeconds) break;
      if (now - e.at >= steadyAfter(rec, b)) {
        b.steady = true;
        rec.leastLate = Math.min(rec.leastLate, b.late);
      }
    }
    rec.unsettled.forEach(function (e) {
      if (e.steady !== null) return;
      if (b.steady === false || Math.abs(stampLag(b) - stampLag(e)) > slackSeconds) {
        e.steady = false;
      } else if (now - e.at >= steadyAfter(rec, e)) {
        e.steady = true;
        rec.leastLate = Math.min(rec.leastLate, e.late);
      }
    });
    rec.unsettled.push(b);
    noteBuffer(rec, timestamp, chunk.length, now);
  }

  // How long buffer `b`'s stamp must lag as those around it do to count, in
  // ms: longer in the recording's first seconds, where the engine's stamps
  // wander in steps under the slack.
  function steadyAfter(rec, b) {
    return (b.at - rec.pageStart < unsteadyStartSeconds * 1000 ? startSteadySeconds : steadySeconds) * 1000;
  }

  // How far the sound laid up to buffer `b` lags the page's clock, as
  // taken: by its arrival; or, where its stamp is steady, by its stamp, as
  // if the page had taken it as soon as it took any. A page that takes
  // every buffer up to half a second late at random leaves runs of seconds
  // in which none came in time; by arrival alone, that lateness would be
  // taken for part of a hole. (A microphone in pieces of seconds has its
  // buffers stamped alike, which says nothing of each: by arrival.)
  function steadyLag(rec, b) {
    return byStamps(rec, b) ? b.lag - b.late + rec.leastLate : b.lag;
  }
  function byStamps(rec, b) { return b.steady && !rec.keptFrames && isFinite(rec.leastLate); }

  // The least any settled buffer lagged (see steadyLag()).
  function lagFloor(rec) {
    return rec.keptFrames || !isFinite(rec.leastLate) ? rec.floor : Math.min(rec.floor, rec.stampFloor + rec.leastLate);
  }

  // Settles the buffers watched long enough (all of them at the stop). Sound
  // is only ever added.
  function settleHoles(rec, stopping) {
    var now = rec.clock();
    // A buffer waits, too, until the one after it was watched long enough
    // for its stamp to be judged: after a stopped page every buffer it kept
    // comes at once, and by their arrival alone the last one before the
    // stop, taken late, would read as a hole.
    while (rec.unsettled.length && (stopping || now - rec.unsettled[0].at > windowSeconds * 1000
                                    && (rec.unsettled.length < 2 || now - rec.unsettled[1].at >= steadySeconds * 1000))) {
      var first = rec.unsettled[0];
      var watched = now - first.at > windowSeconds * 1000;
      // Stamps only once the buffers after it were watched as long: what
      // the stop cuts short of that, by arrival (a short recording's stamps
      // may all still be catching up from its start).
      var least = Infinity, lowest = 0, byStamp = false;
      rec.unsettled.forEach(function (b, k) {
        var lag = watched ? steadyLag(rec, b) : b.lag;
        if (lag < least) { least = lag; lowest = k; byStamp = watched && byStamps(rec, b); }
      });
      // A lag read from the stamps is measured against the least the stamps
      // said before, not against the least arrival: a buffer the page took
      // sooner than any steady one came would add its lateness to the hole.
      var floor = !watched ? rec.floor : byStamp && isFinite(rec.stampFloor) ? rec.stampFloor + rec.leastLate : lagFloor(rec);
      var missing = Math.round((least - floor) * rec.rate);
      // At the stop, sound after a buffer that came late is not yet proof of
      // a hole unless more came well after it: a microphone's piece of
      // seconds, handed over late and the last before the stop, comes at once.
      var last = rec.unsettled[rec.unsettled.length - 1];
      var shown = watched || last.at - first.at >= lastSeconds * 1000;
      // Nor, at the stop, is a lag the page had no time to catch up from: a
      // page that fell behind and stayed so until the stop looks like a hole
      // by arrival alone. The engine stamped the buffers as the server handed
      // the sound on, whatever the page was doing: as much as the page took
      // them later after their stamps than it did before came late, and did
      // not go missing.
      if (!watched)
        missing -= Math.round(Math.max(0, leastPageLate(rec) - rec.lateFloor) * rec.rate);
      if (shown && missing >= gapSeconds * rec.rate + rec.keptFrames && (byStamp && isFinite(rec.stampFloor) || stampsRise(rec, lowest, missing))) {
        putBack(rec, missing, lowest);
        continue;
      }
      rec.floor = Math.min(rec.floor, first.lag);
      if (first.steady) rec.stampFloor = Math.min(rec.stampFloor, first.lag - first.late);
      rec.lateFloor = Math.min(rec.lateFloor, pageLate(first));
      rec.last = rec.unsettled.shift();
    }
  }

  // Whether the engine's stamps show the sound laid up to the watched buffer
  // `lowest` (or the few after it the engine stamps a hole late by, where
  // they lag as it does) was heard later than that up to the last settled
  // one, by some of `missing`:
  // a page that took a few buffers late in a row, right before a hole, reads
  // by arrival alone as a hole where they are, but their stamps follow on.
  // After a hole the engine stamps early, by at most most of its length.
  // Where the stamps cannot say (none, or alike in pieces), arrival decides.
  function stampsRise(rec, lowest, missing) {
    var list = rec.unsettled, last = rec.last;
    if (rec.keptFrames || !last || !(last.stamp > 0)) return true;
    var ref = last.lag - last.late, rise = -Infinity;
    for (var k = 0; k < list.length && k <= lowest + lateBuffers; k++) {
      if (!(list[k].stamp > 0)) return true;
      // (One that lags more than `lowest` by a hole is after another hole.)
      if (k > lowest && list[k].lag - list[lowest].lag >= gapSeconds) break;
      rise = Math.max(rise, list[k].lag - list[k].late - ref);
    }
    return rise >= Math.max(slackSeconds, missing / rec.rate / 4);
  }

  // How long after the engine stamped a large buffer the page took it, in
  // seconds, give or take the clocks' difference; least for one the page
  // took as soon as the engine handed it on.
  function pageLate(b) { return b.at / 1000 - b.stamp / 1e6; }
  function leastPageLate(rec) {
    return rec.unsettled.reduce(function (least, b) { return Math.min(least, pageLate(b)); }, Infinity);
  }

  // `missing` frames went missing before the watched buffer `lowest` lagged
  // least. Where: where the buffers' stamps jump by most of it, if it is long
  // (see locateSeconds); else in the first buffer that lagged so (the engine
  // filled it with what came before the hole and what came after), where it
  // is quietest first, never inside a sound.
  function putBack(rec, missing, lowest) {
    var list = rec.unsettled, rate = rec.rate, from = 0, at = list[0].start + list[0].quiet;
    if (missing >= locateSeconds * rate) {
      var most = -Infinity, where = -1;
      for (var k = 0; k <= lowest; k++) {
        var before = k ? list[k - 1] : rec.last;
        if (!before) continue;
        var jump = (list[k].stamp - before.stamp) * rate / 1e6 - (list[k].start - before.start);
        if (jump > most) { most = jump; where = k; }
      }
      if (where >= 0 && most >= missing / 2) {
        from = where;
        at = list[where].start;
      }
    }
    noteSilence(rec, at, missing, from ? "the sound stayed behind the clock; the stamps jump there"
                                       : "the sound stayed behind the clock");
    insertSilence(rec, at, missing);
    for (var i = from; i < list.length; i++) {
      if (i > 0 || from > 0 || list[i].start >= at) list[i].start += missing;
      list[i].lag -= missing / rate;
    }
  }

  // Where in a buffer a hole most likely lies: the middle of its longest
  // quiet stretch (5 ms steps no louder than twice its quietest), where the
  // sound from before the hole ran into the sound after it. The first quiet
  // moment would be before a sound the buffer holds ahead of the hole, and
  // move it by the hole's length.
  function quietPoint(chunk, rate) {
    var width = Math.max(1, Math.round(0.005 * rate));
    var energies = [];
    for (var from = 0; from + width <= chunk.length; from += width) {
      var e = 0;
      for (var i = from; i < from + width; i++) e += chunk[i] * chunk[i];
      energies.push(e);
    }
    if (!energies.length) return 0;
    var least = Math.min.apply(null, energies);
    var best = 0, bestLength = 0, run = 0;
    for (var k = 0; k <= energies.length; k++) {
      if (k < energies.length && energies[k] <= 2 * least + 1e-9) { run++; continue; }
      if (run > bestLength) { bestLength = run; best = k - run; }
      run = 0;
    }
    return (best + Math.floor(bestLength / 2)) * width;
  }

  // The recording as from the moment it started: sound the engine had before
  // it, which came too soon to have been heard since, is dropped. Once, before
  // any of it is handed over.
  // How long the first buffer is where it is a large one; none yet: null.
  function firstLarge(rec) {
    if (!rec.chunks.length) return null;
    return rec.chunks[0].length > stampedFrames ? rec.chunks[0].length : 0;
  }

  function place(rec) {
    rec.placed = true;
    rec.firstLarge = firstLarge(rec);
    if (!isFinite(rec.lead) || rec.lead >= 0) return;
    var frames = Math.round(-rec.lead * rec.rate), dropped = 0;
    while (frames && rec.chunks.length) {
      var c = rec.chunks[0];
      if (frames < c.length) { rec.chunks[0] = c.subarray(frames); dropped += frames; break; }
      frames -= c.length;
      dropped += c.length;
      rec.chunks.shift();
    }
    rec.frames -= dropped;
    rec.lead += dropped / rec.rate;
    rec.floor += dropped / rec.rate;
    rec.stampFloor += dropped / rec.rate;
    rec.smallFloor += dropped / rec.rate;
    rec.firstLarge = firstLarge(rec);
    rec.unsettled = rec.unsettled.filter(function (b) {
      b.start -= dropped;
      b.lag += dropped / rec.rate;
      if (b.start < 0) { b.quiet = Math.max(0, b.quiet + b.start); b.start = 0; }
      return b.start < rec.frames;
    });
  }

  // The first channel of a buffer of sound, as floats.
  function firstChannel(data) {
    var kinds = { u8: [Uint8Array, 128, 128], s16: [Int16Array, 0, 32768], s32: [Int32Array, 0, 2147483648],
                  f32: [Float32Array, 0, 1] };
    var kind = kinds[String(data.format).replace("-planar", "")] || kinds.f32;
    var step = /-planar$/.test(data.format) ? 1 : data.numberOfChannels;
    var all = new kind[0](data.numberOfFrames * step);
    data.copyTo(all, { planeIndex: 0 });
    var out = new Float32Array(data.numberOfFrames);
    for (var i = 0; i < out.length; i++) out[i] = (all[i * step] - kind[1]) / kind[2];
    return out;
  }

  // `frames` floats in chunks as 16-bit little-endian mono PCM, in Base64.
  // Hours of sound pass through here a second at a time: the samples go
  // straight into the Base64 text's characters, three bytes at a time.
  var base64Digits = (function () {
    var text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    var out = new Uint8Array(64);
    for (var i = 0; i < 64; i++) out[i] = text.charCodeAt(i);
    return out;
  })();
  var asciiDecoder = new TextDecoder("ascii");
  function pcmBase64(chunks, frames) {
    var bytes = new Uint8Array(frames * 2);
    var offset = 0;
    chunks.forEach(function (c) {
      for (var i = 0; i < c.length; i++, offset += 2) {
        var s = c[i];
        var v = s >= 1 ? 0x7fff : s <= -1 ? -0x8000 : s < 0 ? Math.trunc(s * 0x8000) : Math.trunc(s * 0x7fff);
        bytes[offset] = v & 0xff;
        bytes[offset + 1] = (v >> 8) & 0xff;
      }
    });
    var length = bytes.length;
    var text = new Uint8Array(Math.ceil(length / 3) * 4);
    var d = base64Digits, o = 0, j = 0;
    for (; j + 2 < length; j += 3) {
      var n = (bytes[j] << 16) | (bytes[j + 1] << 8) | bytes[j + 2];
      text[o++] = d[n >> 18];
      text[o++] = d[(n >> 12) & 63];
      text[o++] = d[(n >> 6) & 63];
      text[o++] = d[n & 63];
    }
    if (j < length) {
      var last = (bytes[j] << 16) | (j + 1 < length ? bytes[j + 1] << 8 : 0);
      text[o++] = d[last >> 18];
      text[o++] = d[(last >> 12) & 63];
      text[o++] = j + 1 < length ? d[(last >> 6) & 63] : 61;
      text[o++] = 61;
    }
    return asciiDecoder.decode(text);
  }

  return { create: create, start: start, stop: stop, take: take, takeSound: takeSound, heldFrames: heldFrames, noteMute: noteMute,
           drive: drive, lastSilences: function () { return lastRecording ? lastRecording.silences : []; },
           lastBuffers: function () { return lastRecording ? lastRecording.buffers : []; } };
})();
