// A WebDAV client of the npm registry against the launcher with a Digest password file for
// writes: it uploads, lists, inspects and deletes files, and a wrong password is refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { AuthType, createClient } from 'webdav';
import { startLauncher, tempDir, STEP_MS } from './support.mjs';

const USER = 'editor';
const PASSWORD = 'harbour lights';
const REALM = 'tours.example';
const LIMIT = { timeout: 2 * STEP_MS };

// The served folder and, outside it, the password file of PUT and DELETE.
async function startWritableSite(t) {
  const root = tempDir(t);
  const passwords = path.join(tempDir(t), 'writers.txt');
  const ha1 = crypto.createHash('md5').update(`${USER}:${REALM}:${PASSWORD}`).digest('hex');
  fs.writeFileSync(passwords, `someone:${REALM}:${'0'.repeat(32)}\n${USER}:${REALM}:${ha1}\n`);
  const { origin } = await startLauncher(t, root, [
    `-option=put_delete_auth_file=${passwords}`,
    `-option=authentication_domain=${REALM}`,
  ]);
  const client = (password) =>
    createClient(origin, { username: USER, password, authType: AuthType.Digest });
  return { root, client };
}

test('upload, list, stat and delete with Digest credentials', LIMIT, async (t) => {
  const { root, client } = await startWritableSite(t);
  const dav = client(PASSWORD);
  const text = 'Boats, gulls and the smell of the sea.\n';

  await dav.putFileContents('/stops/harbour.txt', text);
  await dav.putFileContents('/stops/old-town.txt', 'Narrow lanes.\n');
  assert.equal(fs.readFileSync(path.join(root, 'stops/harbour.txt'), 'utf8'), text);

  const listing = await dav.getDirectoryContents('/stops/');
  const entries = listing.map(({ basename, type, size }) => ({ basename, type, size }));
  entries.sort((a, b) => a.basename.localeCompare(b.basename));
  assert.deepEqual(entries, [
    { basename: 'harbour.txt', type: 'file', size: text.length },
    { basename: 'old-town.txt', type: 'file', size: 14 },
  ]);
  const top = await dav.getDirectoryContents('/');
  const folders = top.map(({ basename, type }) => `${basename} ${type}`);
  assert.deepEqual(folders, ['stops directory']);

  const stat = await dav.stat('/stops/harbour.txt');
  assert.equal(stat.type, 'file');
  assert.equal(stat.size, text.length);
  const stored = fs.statSync(path.join(root, 'stops/harbour.txt'));
  assert.equal(Date.parse(stat.lastmod) / 1000, Math.floor(stored.mtimeMs / 1000));

  await dav.deleteFile('/stops/harbour.txt');
  assert.equal(fs.existsSync(path.join(root, 'stops/harbour.txt')), false);
  await assert.rejects(dav.stat('/stops/harbour.txt'), { status: 404 });
});

test('a wrong password is refused for every write', LIMIT, async (t) => {
  const { root, client } = await startWritableSite(t);
  fs.writeFileSync(path.join(root, 'keep.txt'), 'still here\n');
  const intruder = client('harbour light');
  // The client hands a refused Digest request back as its answer instead of throwing.
  const writes = [
    { path: '/new.txt', method: 'PUT', data: 'no\n' },
    { path: '/keep.txt', method: 'DELETE' },
  ];
  for (const { path: target, ...request } of writes) {
    const answer = await intruder.customRequest(target, request);
    assert.equal(answer.status, 401, request.method);
  }
  assert.equal(fs.existsSync(path.join(root, 'new.txt')), false);
  assert.equal(fs.readFileSync(path.join(root, 'keep.txt'), 'utf8'), 'still here\n');
  // Reading needs no credentials here: no password file guards the folder.
  assert.equal(await intruder.getFileContents('/keep.txt', { format: 'text' }), 'still here\n');
});
