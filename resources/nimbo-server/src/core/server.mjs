// Local agent server stand-in.
//
// Answers every loopback route the desktop app calls, with the reply shapes the
// app reads, and keeps all state in memory. It runs no AI agent and never talks
// to the platform: a wish is "run" by a timer that marks it done. A real
// deployment ships the real server package in this folder instead.
//
// Configuration comes from the .env file in the package folder (written by the
// app), then from the process environment:
//   FLOOP_AUTH_TOKEN        platform access token (replaced at run time by POST /auth)
//   NIMBO_PORT              listening port on 127.0.0.1 (default 7778; 0 picks a free one)
//   NIMBO_CLAUDE_MODEL      model name recorded on each wish (default "sonnet")
//   NIMBO_STANDIN_RUN_MS    how long a simulated wish runs (default 4000)

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const packageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const MAX_BODY_BYTES = 1024 * 1024;
const MAX_LOG_LINES = 2000;
const DEFAULT_PORT = 7778;

// ---------------------------------------------------------------- configuration

function parseEnvText(text) {
  const values = {};
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '').trim();
    if (!line || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    if (eq <= 0) continue;
    values[line.slice(0, eq).trim()] = line.slice(eq + 1);
  }
  return values;
}

function readEnvFile() {
  try {
    return parseEnvText(fs.readFileSync(path.join(packageDir, '.env'), 'utf8'));
  } catch {
    return {};
  }
}

function readVersion() {
  try {
    const pkg = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
    return typeof pkg.version === 'string' ? pkg.version : '';
  } catch {
    return '';
  }
}

const env = readEnvFile();
const setting = (key, fallback) =>
  env[key] !== undefined && env[key] !== '' ? env[key]
    : process.env[key] !== undefined && process.env[key] !== '' ? process.env[key] : fallback;

function integerSetting(key, fallback) {
  const n = Number.parseInt(setting(key, ''), 10);
  return Number.isFinite(n) && n >= 0 ? n : fallback;
}

const config = {
  port: integerSetting('NIMBO_PORT', DEFAULT_PORT),
  model: setting('NIMBO_CLAUDE_MODEL', 'sonnet'),
  runMs: integerSetting('NIMBO_STANDIN_RUN_MS', 4000),
  version: readVersion(),
};

// ---------------------------------------------------------------- log

const logLines = [];

// One line per event, in the form the app's log viewer classifies:
// "[<ISO time>] [NIMBO] [<TAG>] <text>". Tokens never go into a line.
function log(tag, text) {
  const line = `[${new Date().toISOString()}] [NIMBO] [${tag}] ${text}`;
  logLines.push(line);
  if (logLines.length > MAX_LOG_LINES) logLines.splice(0, logLines.length - MAX_LOG_LINES);
  process.stdout.write(line + '\n');
}

// ---------------------------------------------------------------- state

const state = {
  token: setting('FLOOP_AUTH_TOKEN', ''),
  dispatches: new Map(), // clipId -> dispatch record, in creation order
  timers: new Map(),     // clipId -> pending completion timer
  stats: { total: 0, done: 0, cancelled: 0, errored: 0 },
  testCounter: 0,
  requestCount: 0,
};

// A token the platform would reject: none at all, or a JWT whose exp has passed.
function tokenProblem(token, nowSeconds = Date.now() / 1000) {
  if (!token) return 'No platform token';
  const parts = token.split('.');
  if (parts.length === 3) {
    try {
      const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
      if (typeof claims.exp === 'number' && claims.exp <= nowSeconds) return 'Platform token expired';
    } catch {
      // Not a JWT we can read: the stand-in cannot judge it and accepts it.
    }
  }
  return '';
}

function nowIso() {
  return new Date().toISOString();
}

function newDispatch(clipId, fields) {
  return {
    clipId,
    title: fields.title || '(untitled)',
    creator: fields.creator || '',
    transcript: fields.transcript || '',
    floopUrl: fields.floopUrl || '',
    status: 'queued',
    model: config.model,
    turns: 0,
    usdCost: 0,
    result: '',
    errorMessage: '',
    createdAt: nowIso(),
    startedAt: '',
    completedAt: '',
    roomId: '',
    chatMessages: [],
  };
}

function addChat(dispatch, content, fromAgent) {
  dispatch.chatMessages.push({
    id: `${dispatch.clipId}-${dispatch.chatMessages.length + 1}`,
    content,
    content_type: 'text',
    username: fromAgent ? 'nimbo' : 'you',
    full_name: fromAgent ? 'Nimbo' : '',
    created_at: nowIso(),
  });
}

function startRun(dispatch) {
  dispatch.status = 'running';
  dispatch.startedAt = nowIso();
  dispatch.completedAt = '';
  dispatch.result = '';
  dispatch.errorMessage = '';
  state.stats.total += 1;
  log('QUEUE', `Queued ${dispatch.clipId}`);
  log('EXEC', `Dispatching ${dispatch.clipId} (${dispatch.title})`);
  addChat(dispatch, `Working on "${dispatch.title}" now.`, true);
  const timer = setTimeout(() => finishRun(dispatch.clipId), config.runMs);
  state.timers.set(dispatch.clipId, timer);
}

function finishRun(clipId) {
  state.timers.delete(clipId);
  const d = state.dispatches.get(clipId);
  if (!d || d.status !== 'running') return;
  d.status = 'done';
  d.turns = 1;
  d.completedAt = nowIso();
  d.result = 'Simulated run finished (stand-in server: no agent was started).';
  state.stats.done += 1;
  addChat(d, 'Finished. This stand-in server only simulates the run.', true);
  log('EXEC', `done: ${clipId}`);
}

function cancelRun(clipId) {
  const d = state.dispatches.get(clipId);
  if (!d || d.status !== 'running') return false;
  clearTimeout(state.timers.get(clipId));
  state.timers.delete(clipId);
  d.status = 'cancelled';
  d.completedAt = nowIso();
  state.stats.cancelled += 1;
  log('EXEC', `Cancelled ${clipId}`);
  return true;
}

function runningList() {
  const list = [];
  for (const d of state.dispatches.values()) {
    if (d.status !== 'running') continue;
    list.push({
      clipId: d.clipId, title: d.title, creator: d.creator, transcript: d.transcript,
      floopUrl: d.floopUrl, pid: process.pid, startedAt: d.startedAt,
    });
  }
  return list;
}

function publicDispatch(d) {
  const { chatMessages, ...rest } = d; // eslint-disable-line no-unused-vars
  return rest;
}

// ---------------------------------------------------------------- HTTP plumbing

function send(res, status, body, type = 'application/json') {
  const bytes = Buffer.from(type === 'application/json' ? JSON.stringify(body) : String(body), 'utf8');
  res.writeHead(status, { 'Content-Type': `${type}; charset=utf-8`, 'Content-Length': bytes.length });
  res.end(bytes);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// An absent or unreadable body is an empty object: every body field is optional.
function parseJsonObject(text) {
  if (!text) return {};
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

const str = (v) => (typeof v === 'string' ? v : '');

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// ---------------------------------------------------------------- routes

function routeStatus(res) {
  send(res, 200, {
    activeDispatches: runningList().length,
    stats: { ...state.stats },
    running: runningList(),
    serverVersion: config.version,
    authError: tokenProblem(state.token),
  });
}

function routeClip(res, clipId, force, body) {
  if (!force) {
    // A freshly posted floop: the real server would look at its transcript.
    log('WEBHOOK', `Received push for clip ${clipId}`);
    log('FOUND', `New floop ${clipId}`);
    send(res, 200, { ok: true });
    return;
  }
  const existing = state.dispatches.get(clipId);
  if (existing && existing.status === 'running') {
    send(res, 409, { ok: false, error: 'already running' });
    return;
  }
  const prompt = str(body.prompt);
  const claimedFrom = str(body.creatorUsername);
  const d = newDispatch(clipId, {
    title: claimedFrom ? `Wish of @${claimedFrom}` : '',
    creator: claimedFrom,
    transcript: prompt,
  });
  state.dispatches.delete(clipId); // re-insert so the newest run is listed last
  state.dispatches.set(clipId, d);
  log('KEYWORD', `Wish DETECTED on ${clipId}`);
  startRun(d);
  send(res, 200, { ok: true, clipId });
}

function routeTest(res, body) {
  state.testCounter += 1;
  const clipId = `test-${Date.now()}-${state.testCounter}`;
  const d = newDispatch(clipId, { title: str(body.title) || 'Test wish', transcript: str(body.prompt) });
  state.dispatches.set(clipId, d);
  startRun(d);
  send(res, 200, { ok: true, clipId });
}

function routeChat(res, body) {
  const roomId = str(body.room_id);
  const content = str(body.content);
  if (!roomId || !content) {
    send(res, 400, { ok: false, error: 'room_id and content are required' });
    return;
  }
  const d = [...state.dispatches.values()].find((x) => x.roomId === roomId);
  if (!d) {
    send(res, 404, { ok: false, error: 'unknown room' });
    return;
  }
  addChat(d, content, false);
  log('CHAT', `Message for ${d.clipId} (${content.length} characters)`);
  send(res, 200, { ok: true });
}

function routeHealth(res) {
  send(res, 200, {
    checks: {
      node: { ok: true, version: process.version, path: process.execPath, error: '' },
      claude: { ok: false, version: '', error: 'The stand-in server does not run the agent command' },
      claudeSpawn: { ok: false, error: 'The stand-in server does not run the agent command' },
      chrome: { ok: false, browser: '', error: 'The stand-in server does not drive a browser' },
      env: { floopToken: state.token !== '' },
      polling: { active: false, pollCount: 0 },
    },
  });
}

function routeDebug(res) {
  const rows = [...state.dispatches.values()]
    .map((d) => `<tr><td>${escapeHtml(d.clipId)}</td><td>${escapeHtml(d.title)}</td><td>${escapeHtml(d.status)}</td></tr>`)
    .join('');
  send(res, 200, `<!doctype html><meta charset="utf-8"><title>nimbo-server stand-in</title>
<h1>nimbo-server stand-in ${escapeHtml(config.version)}</h1>
<p>Requests served: ${state.requestCount}. Token present: ${state.token ? 'yes' : 'no'}.</p>
<table border="1"><tr><th>clip</th><th>title</th><th>status</th></tr>${rows}</table>`, 'text/html');
}

// Only the loopback names may address the server (a web page that rebinds its
// own host name to 127.0.0.1 would not pass), and web pages may not send it
// commands: browsers mark their cross-site requests with an Origin header,
// which the app's own requests never carry.
function refusedSender(req) {
  const port = server.address() && server.address().port;
  const allowed = [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`];
  if (!allowed.includes(String(req.headers.host || '').toLowerCase())) return 'unexpected Host header';
  if (req.method !== 'GET' && req.headers.origin !== undefined) return 'requests from web pages are refused';
  return '';
}

async function handle(req, res) {
  state.requestCount += 1;
  const refusal = refusedSender(req);
  if (refusal) {
    log('ERROR', `Refused ${req.method} request: ${refusal}`);
    send(res, 403, { error: refusal });
    return;
  }
  const url = new URL(req.url, 'http://127.0.0.1');
  const method = req.method;
  // Clip IDs arrive percent-encoded as one path segment.
  const segments = url.pathname.split('/').slice(1).map((s) => {
    try { return decodeURIComponent(s); } catch { return null; }
  });
  if (segments.includes(null)) {
    send(res, 400, { error: 'bad path' });
    return;
  }
  const [first, second] = segments;
  const one = segments.length === 1;
  const two = segments.length === 2 && second !== '';

  if (method === 'GET') {
    if (one && first === 'status') return routeStatus(res);
    if (one && first === 'dispatches') {
      return send(res, 200, { dispatches: [...state.dispatches.values()].map(publicDispatch) });
    }
    if (two && first === 'dispatch') {
      const d = state.dispatches.get(second);
      if (!d) return send(res, 404, { error: 'unknown clip', chatMessages: [] });
      return send(res, 200, { dispatch: publicDispatch(d), chatMessages: d.chatMessages });
    }
    if (one && first === 'login-status') return send(res, 200, { services: [] });
    if (one && first === 'health') return routeHealth(res);
    if (one && first === 'logs') {
      const n = Number.parseInt(url.searchParams.get('lines') || '200', 10);
      const count = Number.isFinite(n) && n > 0 ? n : 200;
      return send(res, 200, logLines.slice(-count).join('\n') + '\n', 'text/plain');
    }
    if (one && first === 'debug') return routeDebug(res);
    return send(res, 404, { error: 'not found' });
  }

  if (method !== 'POST') return send(res, 405, { error: 'method not allowed' });

  let body;
  try {
    body = parseJsonObject(await readBody(req));
  } catch {
    return send(res, 413, { error: 'body too large' });
  }

  if (one && first === 'auth') {
    const token = str(body.token);
    if (!token) return send(res, 400, { ok: false, error: 'token required' });
    state.token = token;
    log('INIT', 'Platform token updated');
    return send(res, 200, { ok: true });
  }
  if (two && first === 'clip') return routeClip(res, second, url.searchParams.get('force') === '1', body);
  if (one && first === 'test') return routeTest(res, body);
  if (one && first === 'test-quick') {
    return send(res, 200, { ok: true, output: `nimbo-server stand-in ${config.version} is answering`, error: '' });
  }
  if (two && first === 'cancel') return send(res, 200, { cancelled: cancelRun(second) });
  if (one && first === 'cancel-all') {
    let count = 0;
    for (const id of [...state.dispatches.keys()]) if (cancelRun(id)) count += 1;
    return send(res, 200, { ok: true, cancelled: count });
  }
  if (two && first === 'retry') {
    const d = state.dispatches.get(second);
    if (!d || d.status === 'running') return send(res, 409, { ok: false });
    startRun(d);
    return send(res, 200, { ok: true });
  }
  if (one && first === 'chat') return routeChat(res, body);
  if (segments.length === 2 && first === 'logs' && second === 'clear') {
    logLines.length = 0;
    return send(res, 200, { ok: true });
  }
  return send(res, 404, { error: 'not found' });
}

// ---------------------------------------------------------------- start

const server = http.createServer((req, res) => {
  handle(req, res).catch((err) => {
    log('ERROR', `Request failed: ${err && err.message ? err.message : err}`);
    if (!res.headersSent) send(res, 500, { error: 'internal error' });
  });
});

server.on('error', (err) => {
  log('ERROR', `Cannot listen on 127.0.0.1:${config.port}: ${err.message}`);
  process.exit(1);
});

server.listen(config.port, '127.0.0.1', () => {
  const { port } = server.address();
  log('INIT', `STARTING nimbo-server stand-in ${config.version} on 127.0.0.1:${port}`);
  log('INIT', `Polling is off: the stand-in does not watch the platform (token ${state.token ? 'present' : 'missing'})`);
});

function shutdown(signal) {
  log('INIT', `Stopping on ${signal}`);
  for (const t of state.timers.values()) clearTimeout(t);
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000).unref();
}
process.on('SIGTERM', () => shutdown('SIGTERM'));
process.on('SIGINT', () => shutdown('SIGINT'));
