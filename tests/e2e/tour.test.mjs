// The sample tour in Chromium, over HTTP and over HTTPS: opened by its folder address, every
// request it makes is answered, the panorama is drawn, the video seeks through range requests
// and the sound loads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, run, sourceDir, startLauncher, tempDir, STEP_MS } from './support.mjs';

const site = path.join(sourceDir, 'examples/site');

// A self-signed certificate for 127.0.0.1; the launcher finds the key beside it by its name.
async function makeCertificate(t) {
  const dir = tempDir(t);
  const certificate = path.join(dir, 'server.pem');
  const request = 'req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2';
  const names = '-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1';
  const result = await run('openssl', [
    ...`${request} ${names}`.split(' '),
    ...['-keyout', path.join(dir, 'server-key.pem'), '-out', certificate],
  ]);
  assert.equal(result.code, 0, result.stderr);
  return certificate;
}

// Waits until the media element has at least `readyState` and is not seeking; a media error
// fails at once.
function mediaReady(page, selector, readyState) {
  return page.waitForFunction(
    ([selector, readyState]) => {
      const media = document.querySelector(selector);
      if (media.error) throw new Error(`${selector}: media error ${media.error.code}`);
      return !media.seeking && media.readyState >= readyState;
    },
    [selector, readyState],
  );
}

// Looks at a screenshot of the panorama inside the page and counts what it shows: a blank or
// failed viewer is one flat colour; the harbour has a sky, a quay and coloured beacons.
async function panoramaPixels(page) {
  const shot = await page.locator('#panorama').screenshot();
  return page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
    const colours = new Set();
    let skyBlue = 0;
    let beaconRed = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      colours.add((r >> 3) * 1024 + (g >> 3) * 32 + (b >> 3));
      if (b > 200 && b > r + 60) skyBlue++;
      if (r > 180 && g < 100 && b < 100) beaconRed++;
    }
    return { colours: colours.size, skyBlue, beaconRed, pixels: data.length / 4 };
  }, shot.toString('base64'));
}

// What the tour page must have asked for, besides the video.
const PARTS = [
  '',
  'tour.json',
  'tour.js',
  'panorama.jpg',
  'vendor/pannellum/pannellum.js',
  'harbour.ogg',
];

const CASES = [
  { scheme: 'http', args: async () => [] },
  { scheme: 'https', args: async (t) => [`-cert=${await makeCertificate(t)}`] },
];

for (const { scheme, args } of CASES) {
  test(`the tour over ${scheme}`, { timeout: 6 * STEP_MS }, async (t) => {
    const { origin } = await startLauncher(t, site, await args(t));
    assert.ok(origin.startsWith(`${scheme}://`), origin);
    const browser = await openBrowser(t, { ignoreHTTPSErrors: true });
    const page = await browser.newPage();
    const answers = [];
    const failures = [];
    page.on('response', (response) =>
      answers.push({ url: response.url(), status: response.status(), headers: response.headers() }),
    );
    page.on('requestfailed', (request) =>
      failures.push({ url: request.url(), error: request.failure()?.errorText }),
    );

    await page.goto(`${origin}/tour/`);
    assert.equal(await page.title(), 'Harbour tour');
    await page.waitForFunction(() => window.tourViewer?.isLoaded());

    const pixels = await panoramaPixels(page);
    assert.ok(pixels.colours > 50, `the panorama shows ${pixels.colours} colours`);
    assert.ok(pixels.skyBlue > pixels.pixels / 10, 'the sky is drawn');
    assert.ok(pixels.beaconRed > 100, 'the red beacon ahead is drawn');

    await mediaReady(page, '#clip', 1);
    const target = 4.5;
    await page.evaluate((time) => (document.querySelector('#clip').currentTime = time), target);
    await mediaReady(page, '#clip', 2);
    const video = await page.evaluate(() => {
      const clip = document.querySelector('#clip');
      return { time: clip.currentTime, duration: clip.duration };
    });
    assert.ok(Math.abs(video.time - target) < 0.05, `the video stands at ${video.time}`);
    assert.ok(Math.abs(video.duration - 6) < 0.1, `the video lasts ${video.duration}`);

    await mediaReady(page, '#sound', 2);
    const soundLength = await page.evaluate(() => document.querySelector('#sound').duration);
    assert.ok(Math.abs(soundLength - 4) < 0.1, `the sound lasts ${soundLength}`);

    const asked = (name) =>
      answers.filter((answer) => new URL(answer.url).pathname === `/tour/${name}`);
    for (const name of PARTS) assert.ok(asked(name).length > 0, `the page asked for /tour/${name}`);
    const ranges = asked('harbour.webm').filter((answer) => answer.status === 206);
    assert.ok(ranges.length > 0, 'the video came in ranges');
    for (const answer of ranges)
      assert.match(answer.headers['content-range'], /^bytes \d+-\d+\/\d+$/);
    const refused = answers.filter((answer) => ![200, 206, 304].includes(answer.status));
    assert.deepEqual(refused, []);
    // Media requests that the player ends itself (after a seek, or once it has enough) are
    // cancelled by the browser; anything else that fails is a fault.
    const media = /\/tour\/harbour\.(webm|ogg)$/;
    const cancelled = ({ url, error }) => media.test(url) && error === 'net::ERR_ABORTED';
    assert.deepEqual(
      failures.filter((failure) => !cancelled(failure)),
      [],
    );

    // The small clip arrives in one range from its start; a range from its middle, asked by the
    // page as a player asks after a seek, gets exactly those bytes.
    const part = await page.evaluate(async () => {
      const response = await fetch('harbour.webm', { headers: { Range: 'bytes=50000-59999' } });
      const body = new Uint8Array(await response.arrayBuffer());
      return {
        status: response.status,
        range: response.headers.get('content-range'),
        body: [...body],
      };
    });
    const clip = fs.readFileSync(path.join(site, 'tour/harbour.webm'));
    assert.equal(part.status, 206);
    assert.equal(part.range, `bytes 50000-59999/${clip.length}`);
    assert.ok(Buffer.from(part.body).equals(clip.subarray(50000, 60000)), 'the bytes of the range');
  });
}
