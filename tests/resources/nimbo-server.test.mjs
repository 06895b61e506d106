// Starts the bundled agent server stand-in from a deployed copy, the way the
// launch agent does, and talks to it over the loopback interface.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

const source = path.join(process.env.FG_SOURCE_DIR || path.resolve(import.meta.dirname ?? '.', '..', '..'),
  'resources', 'nimbo-server');

let dir;
let child;
let base;
let stdout = '';

function jwtWithExp(exp) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${part({ alg: 'none' })}.${part({ exp })}.sig`;
}

async function call(method, route, body) {
  const init = { method };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  const res = await fetch(base + route, init);
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, json, text };
}

async function until(check, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('condition not met in time');
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbo-server-'));
  fs.cpSync(source, dir, { recursive: true });
  const expired = jwtWithExp(Math.floor(Date.now() / 1000) - 60);
  fs.writeFileSync(path.join(dir, '.env'),
    `FLOOP_AUTH_TOKEN=${expired}\nNIMBO_PORT=0\nNIMBO_STANDIN_RUN_MS=300\n# ANTHROPIC_API_KEY=\n`);
  child = spawn(process.execPath, ['src/core/server.mjs'], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => { stdout += d.toString(); });
  const port = await until(() => {
    const m = stdout.match(/on 127\.0\.0\.1:(\d+)/);
    return m && m[1];
  });
  base = `http://127.0.0.1:${port}`;
});

after(() => {
  if (child) child.kill('SIGTERM');
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('status reports version, counters and the token problem until /auth fixes it', async () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(source, 'package.json'), 'utf8'));
  let r = await call('GET', '/status');
  assert.equal(r.status, 200);
  assert.equal(r.json.serverVersion, pkg.version);
  assert.deepEqual(r.json.stats, { total: 0, done: 0, cancelled: 0, errored: 0 });
  assert.equal(r.json.activeDispatches, 0);
  assert.deepEqual(r.json.running, []);
  assert.equal(r.json.authError, 'Platform token expired');

  assert.equal((await call('POST', '/auth', {})).status, 400);
  const fresh = jwtWithExp(Math.floor(Date.now() / 1000) + 3600);
  assert.equal((await call('POST', '/auth', { token: fresh })).status, 200);
  r = await call('GET', '/status');
  assert.equal(r.json.authError, '');
  assert.ok(!stdout.includes(fresh), 'the token never reaches the log');
});

test('a forced clip runs, shows as running, finishes and keeps its conversation', async () => {
  const clipId = 'clip/with space';
  const encoded = encodeURIComponent(clipId);
  let r = await call('POST', `/clip/${encoded}?force=1`, { prompt: 'make it blue' });
  assert.equal(r.status, 200);
  r = await call('GET', '/status');
  assert.equal(r.json.activeDispatches, 1);
  assert.equal(r.json.running[0].clipId, clipId);
  assert.equal(typeof r.json.running[0].pid, 'number');
  assert.equal((await call('POST', `/clip/${encoded}?force=1`)).status, 409);

  const done = await until(async () => {
    const d = (await call('GET', '/dispatches')).json.dispatches.find((x) => x.clipId === clipId);
    return d && d.status === 'done' ? d : undefined;
  });
  assert.equal(done.transcript, 'make it blue');
  for (const key of ['title', 'creator', 'floopUrl', 'model', 'result', 'errorMessage', 'createdAt',
    'startedAt', 'completedAt', 'roomId']) assert.equal(typeof done[key], 'string', key);
  assert.equal(typeof done.turns, 'number');
  assert.equal(typeof done.usdCost, 'number');

  r = await call('GET', `/dispatch/${encoded}`);
  assert.ok(Array.isArray(r.json.chatMessages) && r.json.chatMessages.length === 2);
  assert.equal((await call('GET', '/dispatch/unknown')).status, 404);
  assert.equal((await call('GET', '/status')).json.stats.done, 1);
});

test('cancel, cancel-all and retry', async () => {
  await call('POST', '/clip/a?force=1');
  await call('POST', '/clip/b?force=1');
  assert.deepEqual((await call('POST', '/cancel/a')).json, { cancelled: true });
  assert.deepEqual((await call('POST', '/cancel/a')).json, { cancelled: false });
  assert.deepEqual((await call('POST', '/cancel/nope')).json, { cancelled: false });
  assert.equal((await call('POST', '/cancel-all')).status, 200);
  let r = await call('GET', '/status');
  assert.equal(r.json.activeDispatches, 0);
  assert.equal(r.json.stats.cancelled, 2);

  assert.equal((await call('POST', '/retry/a')).status, 200);
  r = await call('GET', '/status');
  assert.deepEqual(r.json.running.map((x) => x.clipId), ['a']);
  assert.equal((await call('POST', '/retry/missing')).status, 409);
});

test('test wishes, the quick test, health and the log routes', async () => {
  let r = await call('POST', '/test', { prompt: 'p', title: 'Create reel from "x"' });
  assert.equal(r.status, 200);
  const list = (await call('GET', '/dispatches')).json.dispatches;
  assert.equal(list.at(-1).title, 'Create reel from "x"');

  r = await call('POST', '/test-quick');
  assert.equal(r.json.ok, true);
  r = await call('GET', '/health');
  assert.equal(r.json.checks.node.ok, true);
  assert.equal(r.json.checks.env.floopToken, true);
  assert.deepEqual((await call('GET', '/login-status')).json, { services: [] });

  // Every line the server writes has the classified form.
  const logged = (await call('GET', '/logs?lines=500')).text.trim().split('\n');
  assert.ok(logged.length > 5);
  for (const line of logged) assert.match(line, /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[NIMBO\] \[[A-Z]+\] /);
  assert.ok(logged.some((l) => l.includes('[EXEC] Dispatching')));
  assert.ok(logged.some((l) => l.includes('[EXEC] done:')));
  assert.equal((await call('POST', '/logs/clear')).status, 200);
  assert.equal((await call('GET', '/logs')).text.trim(), '');

  assert.equal((await call('POST', '/chat', { room_id: 'r', content: 'hi there' })).status, 404);
  assert.equal((await call('GET', '/nothing')).status, 404);
  assert.equal((await call('DELETE', '/status')).status, 405);
  // Web pages cannot command it, and only loopback names address it.
  const fromPage = await fetch(base + '/cancel-all', { method: 'POST', headers: { Origin: 'https://example.com' } });
  assert.equal(fromPage.status, 403);
  const rebound = await new Promise((resolve, reject) => {
    const req = http.request(base + '/dispatches', { headers: { Host: `evil.example:${new URL(base).port}` } },
      (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
  assert.equal(rebound, 403);
  r = await call('GET', '/debug');
  assert.equal(r.status, 200);
  assert.ok(!r.text.includes('<script'));
});
