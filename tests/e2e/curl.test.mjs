// curl against the launcher: byte ranges, conditional requests, uploads with Digest credentials
// and "100-continue", HTTP/1.0, and several URLs on one kept-alive connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { run, startLauncher, tempDir, STEP_MS } from './support.mjs';

const DATA = Buffer.from(Array.from({ length: 1000 }, (_, i) => i % 251));
const PAGE = '<?xml version="1.0"?><stops><stop>harbour</stop></stops>\n';
const MODIFIED = new Date(Date.UTC(2024, 0, 1));
const USER = 'editor';
const PASSWORD = 'harbour lights';
const REALM = 'tours.example';
const LIMIT = { timeout: 2 * STEP_MS };

function makeSite(t) {
  const root = tempDir(t);
  fs.writeFileSync(path.join(root, 'data.bin'), DATA);
  fs.writeFileSync(path.join(root, 'page.xml'), PAGE);
  fs.utimesSync(path.join(root, 'data.bin'), MODIFIED, MODIFIED);
  return root;
}

// The launcher with a password file for writes and keep-alive on, plus any further arguments.
function startWritable(t, root, extraArgs = []) {
  const passwords = path.join(tempDir(t), 'writers.txt');
  const ha1 = crypto.createHash('md5').update(`${USER}:${REALM}:${PASSWORD}`).digest('hex');
  fs.writeFileSync(passwords, `${USER}:${REALM}:${ha1}\n`);
  return startLauncher(t, root, [
    `-option=put_delete_auth_file=${passwords}`,
    `-option=authentication_domain=${REALM}`,
    '-option=enable_keep_alive=yes',
    ...extraArgs,
  ]);
}

// One curl run for one URL: status, response head, body and curl's verbose trace.
async function curl(t, url, args = []) {
  const scratch = tempDir(t, 'vx-curl-');
  const head = path.join(scratch, 'head');
  const body = path.join(scratch, 'body');
  const options = ['-sS', '-v', '--max-time', '20', '-w', '%{http_code}', '-D', head, '-o', body];
  const result = await run('curl', [...options, ...args, url]);
  assert.equal(result.code, 0, result.stderr);
  return {
    status: Number(result.stdout),
    head: fs.readFileSync(head, 'latin1'),
    body: fs.existsSync(body) ? fs.readFileSync(body) : Buffer.alloc(0),
    trace: result.stderr,
  };
}

test('byte ranges are answered 206 with exactly those bytes', LIMIT, async (t) => {
  const { origin } = await startLauncher(t, makeSite(t));
  const cases = [
    { range: '0-99', status: 206, first: 0, last: 99 },
    { range: '900-', status: 206, first: 900, last: 999 },
    { range: '900-5000', status: 206, first: 900, last: 999 },
    { range: null, status: 200, first: 0, last: 999 },
  ];
  for (const { range, status, first, last } of cases) {
    const answer = await curl(t, `${origin}/data.bin`, range ? ['-r', range] : []);
    assert.equal(answer.status, status, range);
    const length = `Content-Length: ${last - first + 1}`;
    assert.ok(answer.head.includes(`\r\n${length}\r\n`), `${range}: ${length}`);
    const part = `Content-Range: bytes ${first}-${last}/1000`;
    if (range) assert.ok(answer.head.includes(`\r\n${part}\r\n`), `${range}: ${part}`);
    assert.ok(answer.body.equals(DATA.subarray(first, last + 1)), `the bytes of ${range}`);
  }
});

test('conditional requests get 304 only with caching allowed', LIMIT, async (t) => {
  const root = makeSite(t);
  const caching = await startLauncher(t, root, ['-nocache=off']);
  const noCache = await startLauncher(t, root);
  const first = await curl(t, `${caching.origin}/data.bin`);
  const etag = /\r\nEtag: (\S+)\r\n/.exec(first.head)[1];
  assert.match(first.head, /\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n/);

  const cases = [
    { origin: caching.origin, args: ['-H', `If-None-Match: ${etag}`], status: 304 },
    { origin: caching.origin, args: ['-H', `If-None-Match: ${etag.toUpperCase()}`], status: 304 },
    { origin: caching.origin, args: ['-H', 'If-None-Match: "0.0"'], status: 200 },
    { origin: caching.origin, args: ['-z', 'Mon, 01 Jan 2024 00:00:00 GMT'], status: 304 },
    { origin: caching.origin, args: ['-z', 'Sun, 31 Dec 2023 23:59:59 GMT'], status: 200 },
    { origin: noCache.origin, args: ['-H', `If-None-Match: ${etag}`], status: 200 },
    { origin: noCache.origin, args: ['-z', 'Mon, 01 Jan 2024 00:00:00 GMT'], status: 200 },
  ];
  for (const { origin, args, status } of cases) {
    const label = `${origin === caching.origin ? '-nocache=off' : 'no-cache'} ${args.join(' ')}`;
    const answer = await curl(t, `${origin}/data.bin`, args);
    assert.equal(answer.status, status, label);
    assert.equal(answer.body.length, status === 304 ? 0 : DATA.length, label);
  }
});

test('uploads with Digest credentials wait for "100 Continue"', LIMIT, async (t) => {
  const root = makeSite(t);
  const { origin } = await startWritable(t, root);
  const upload = path.join(tempDir(t), 'upload.bin');
  fs.writeFileSync(upload, crypto.randomBytes(50_000));
  const cases = [
    { password: PASSWORD, target: 'new/one.bin', status: 201 },
    { password: PASSWORD, target: 'new/one.bin', status: 200 },
    { password: 'harbour light', target: 'new/two.bin', status: 401 },
  ];
  for (const { password, target, status } of cases) {
    const credentials = ['--digest', '-u', `${USER}:${password}`];
    const put = ['-T', upload, '-H', 'Expect: 100-continue'];
    const answer = await curl(t, `${origin}/${target}`, [...credentials, ...put]);
    assert.equal(answer.status, status, `${target} with ${password}`);
    const stored = path.join(root, target);
    if (status === 401) {
      assert.doesNotMatch(answer.trace, /< HTTP\/1\.1 100 Continue/);
      assert.equal(fs.existsSync(stored), false);
    } else {
      assert.match(answer.trace, /< HTTP\/1\.1 100 Continue/);
      assert.ok(fs.readFileSync(stored).equals(fs.readFileSync(upload)), `${target} stored`);
    }
  }
});

test('keep-alive carries several URLs on one connection', LIMIT, async (t) => {
  const root = makeSite(t);
  const on = (await startWritable(t, root)).origin;
  const off = (await startLauncher(t, root)).origin;
  // Server, curl's arguments, and whether the second URL rides on the first one's connection.
  const cases = [
    [on, [], true],
    [on, ['-0'], false],
    [on, ['-0', '-H', 'Connection: keep-alive'], true],
    [off, [], false],
  ];
  for (const [origin, args, reused] of cases) {
    const name = `keep-alive ${origin === on ? 'on' : 'off'}, ${args.join(' ') || 'HTTP/1.1'}`;
    const url = `${origin}/page.xml`;
    const options = ['-sS', '-v', '--max-time', '20', '-w', '%{http_code}\n'];
    const result = await run('curl', [...options, ...args, url, url]);
    assert.equal(result.code, 0, `${name}: ${result.stderr}`);
    assert.equal(result.stdout, `${PAGE}200\n`.repeat(2), name);
    const version = args.includes('-0') ? '1.0' : '1.1';
    const requests = result.stderr.split(`> GET /page.xml HTTP/${version}\r\n`).length - 1;
    assert.equal(requests, 2, name);
    assert.equal(/Re-using existing connection/.test(result.stderr), reused, name);
  }
});
