// -cert=auto in Chromium: with the made certificate's public key pinned, and no other leave to
// skip certificate checks, the sample tour opens over HTTPS as a secure context (what a page
// needs for the gyroscope, WebXR and the camera); without the pin the browser refuses it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, sourceDir, startLauncher, tempDir, STEP_MS } from './support.mjs';

const site = path.join(sourceDir, 'examples/site');

// The base64 SHA-256 of the certificate's SubjectPublicKeyInfo, as Chromium's pin list takes it.
function publicKeyPin(certificateFile) {
  const certificate = new crypto.X509Certificate(fs.readFileSync(certificateFile));
  const spki = certificate.publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

test('the tour over https with the made certificate', { timeout: 6 * STEP_MS }, async (t) => {
  // The launcher keeps its certificate here, never in the real home.
  const cache = tempDir(t, 'vx-cache-');
  process.env.XDG_CACHE_HOME = cache;
  const { origin } = await startLauncher(t, site, ['-cert=auto']);
  assert.ok(origin.startsWith('https://'), origin);
  const pin = publicKeyPin(path.join(cache, 'vexora-server/certificate.pem'));

  await t.test('refused without the pin', async (t) => {
    const browser = await openBrowser(t);
    const page = await browser.newPage();
    await assert.rejects(page.goto(`${origin}/tour/`), /ERR_CERT_AUTHORITY_INVALID/);
  });

  await t.test('a secure context with the pin', async (t) => {
    const browser = await openBrowser(t, {}, [`--ignore-certificate-errors-spki-list=${pin}`]);
    const page = await browser.newPage();
    const failures = [];
    page.on('requestfailed', (request) =>
      failures.push({ url: request.url(), error: request.failure()?.errorText }),
    );
    const answer = await page.goto(`${origin}/tour/`);
    assert.equal(answer.status(), 200);
    assert.equal(await page.title(), 'Harbour tour');
    await page.waitForFunction(() => window.tourViewer?.isLoaded());
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    const security = await answer.securityDetails();
    assert.ok(security, 'the page came over TLS');
    assert.equal(security.subjectName, 'localhost');
    const media = /\/tour\/harbour\.(webm|ogg)$/;
    const cancelled = ({ url, error }) => media.test(url) && error === 'net::ERR_ABORTED';
    assert.deepEqual(
      failures.filter((failure) => !cancelled(failure)),
      [],
    );
  });
});
