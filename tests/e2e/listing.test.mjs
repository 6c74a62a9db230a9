// The folder listing page in Chromium: the built-in stylesheet styles it and gives every icon
// its own image, the column heads re-sort the rows and turn their arrows, and the folder links,
// the Location links and the parent row navigate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { binaryDir, openBrowser, startLauncher, tempDir, STEP_MS } from './support.mjs';

// One file of every listing category, with the icon class and the row class the page gives it.
// Sizes and times are all different, so every sort key gives one order.
const FILES = [
  { name: 'app.js', icon: 'ico_js' },
  { name: 'bundle.zip', icon: 'ico_zip' },
  { name: 'chart.png', icon: 'ico_pic' },
  { name: 'clip.webm', icon: 'ico_mov' },
  { name: 'intro.swf', icon: 'ico_swf' },
  { name: 'letter.doc', icon: 'ico_doc' },
  { name: 'map.xml', icon: 'ico_xml' },
  { name: 'notes.txt', icon: 'ico_txt' },
  { name: 'paper.pdf', icon: 'ico_pdf' },
  { name: 'photo.jpg', icon: 'ico_img' },
  { name: 'places.json', icon: 'ico_js' },
  { name: 'setup.exe', icon: 'ico_def' },
  { name: 'song.ogg', icon: 'ico_snd' },
  { name: 'style.css', icon: 'ico_css' },
  { name: 'terms.license', icon: 'ico_key' },
  { name: 'welcome.html', icon: 'ico_html', row: 'hilight' },
].map((file, i) => ({ ...file, size: (((i * 7) % 16) + 1) * 100, hour: (i * 5) % 16 }));
const FOLDERS = ['docs', 'Zeta'];

function makeSite(t) {
  const root = tempDir(t);
  for (const file of FILES) {
    const target = path.join(root, file.name);
    fs.writeFileSync(target, Buffer.alloc(file.size, 'x'));
    const time = new Date(Date.UTC(2024, 0, 1, file.hour));
    fs.utimesSync(target, time, time);
  }
  for (const folder of FOLDERS) fs.mkdirSync(path.join(root, folder));
  fs.mkdirSync(path.join(root, 'docs/inner'));
  fs.writeFileSync(path.join(root, 'docs/inner/readme.txt'), 'inside\n');
  return root;
}

// What the page shows: the names in row order (parent row aside) and the arrow of each column.
function readListing(page) {
  return page.evaluate(() => {
    const names = [...document.querySelectorAll('tr.tr_item td.td_name a')]
      .map((a) => a.textContent)
      .filter((name) => name !== 'Parent directory');
    const arrows = {};
    for (const th of document.querySelectorAll('th')) {
      const marker = th.querySelector('.sort');
      arrows[th.className] = ['sort_dn', 'sort_up'].find((c) => marker.classList.contains(c));
    }
    return { names, arrows };
  });
}

async function clickAndLoad(page, selector) {
  const loaded = page.waitForEvent('load');
  await page.click(selector);
  await loaded;
}

const byName = (a, b) => a.localeCompare(b, 'en', { sensitivity: 'base' });
const names = (files) => files.map((file) => file.name);
// The launcher's first order, type: by category label (Application, Archive, ...), then extension.
const TYPE_ORDER = (
  'setup.exe bundle.zip song.ogg style.css letter.doc intro.swf welcome.html photo.jpg ' +
  'chart.png app.js places.json terms.license paper.pdf notes.txt clip.webm map.xml'
).split(' ');
const NAME_ORDER = names(FILES).sort(byName);
const LIMIT = { timeout: 4 * STEP_MS };

test('the stylesheet styles the page and every icon class', LIMIT, async (t) => {
  const root = makeSite(t);
  const { origin } = await startLauncher(t, root);
  const page = await (await openBrowser(t)).newPage();
  await page.goto(`${origin}/`);

  const look = await page.evaluate(() => {
    const image = (element) => getComputedStyle(element).backgroundImage;
    return {
      pageWidth: document.querySelector('.pageinner').getBoundingClientRect().width,
      home: image(document.querySelector('.home')),
      arrow: image(document.querySelector('.sort_dn')),
      rows: [...document.querySelectorAll('tr.tr_item')].map((row) => ({
        name: row.querySelector('td.td_name a').textContent,
        rowClass: row.className,
        icon: [...row.querySelector('.icon').classList].find((c) => c.startsWith('ico_')),
        image: image(row.querySelector('.icon')),
      })),
    };
  });
  fs.mkdirSync(binaryDir, { recursive: true });
  await page.screenshot({ path: path.join(binaryDir, 'e2e-listing.png'), fullPage: true });

  assert.equal(look.pageWidth, 728);
  const png = /^url\("data:image\/png;base64,/;
  assert.match(look.home, png);
  assert.match(look.arrow, png);

  const expected = [...FOLDERS.map((name) => ({ name, icon: 'ico_dir' })), ...FILES];
  assert.deepEqual(look.rows.map((row) => row.name).sort(byName), names(expected).sort(byName));
  const images = {};
  for (const want of expected) {
    const row = look.rows.find((r) => r.name === want.name);
    assert.equal(row.icon, want.icon, want.name);
    assert.equal(row.rowClass.includes('hilight'), want.row === 'hilight', want.name);
    assert.match(row.image, png, want.name);
    images[row.icon] = row.image;
  }
  // A class without an image of its own would show the plain file icon of .icon.
  for (const [icon, image] of Object.entries(images)) {
    if (icon !== 'ico_def') assert.notEqual(image, images.ico_def, `${icon} has its own image`);
  }
  assert.notEqual(images.ico_img, images.ico_pic);
});

test('the column heads re-sort the rows and turn their arrows', LIMIT, async (t) => {
  const root = makeSite(t);
  const { origin } = await startLauncher(t, root);
  const page = await (await openBrowser(t)).newPage();
  await page.goto(`${origin}/`);

  const bySize = names([...FILES].sort((a, b) => a.size - b.size));
  const byDate = names([...FILES].sort((a, b) => a.hour - b.hour));
  const AZ = ['docs', 'Zeta'];
  const ZA = ['Zeta', 'docs'];
  // The head clicked (none for the first look), the arrow it then shows, the rows in order.
  const steps = [
    [null, 'th_type', 'sort_dn', [...AZ, ...TYPE_ORDER]],
    ['Type', 'th_type', 'sort_up', [...AZ, ...[...TYPE_ORDER].reverse()]],
    ['Name', 'th_name', 'sort_dn', [...AZ, ...NAME_ORDER]],
    ['Name', 'th_name', 'sort_up', [...ZA, ...[...NAME_ORDER].reverse()]],
    ['Size', 'th_size', 'sort_dn', [...ZA, ...bySize]],
    ['Last Modified', 'th_date', 'sort_dn', [...ZA, ...byDate]],
  ];
  for (const [click, column, arrow, rows] of steps) {
    if (click) await clickAndLoad(page, `th a:text-is("${click}")`);
    const { names: shown, arrows } = await readListing(page);
    const label = `after clicking ${click}`;
    assert.deepEqual(shown, rows, label);
    const turned = Object.entries(arrows).filter(([, marker]) => marker);
    assert.deepEqual(turned, [[column, arrow]], label);
  }
});

test('folder links, Location links and the parent row navigate', LIMIT, async (t) => {
  const root = makeSite(t);
  const { origin } = await startLauncher(t, root);
  const page = await (await openBrowser(t)).newPage();
  await page.goto(`${origin}/`);

  const location = () => page.textContent('.loc_server');
  const steps = [
    { click: 'td.td_name a:text-is("docs")', path: '/docs/', shows: ['inner'] },
    { click: 'td.td_name a:text-is("inner")', path: '/docs/inner/', shows: ['readme.txt'] },
    { click: '.loc_server a:text-is("docs")', path: '/docs/', shows: ['inner'] },
    { click: 'td.td_name a:text-is("Parent directory")', path: '/', shows: ['docs', 'Zeta'] },
  ];
  for (const step of steps) {
    await clickAndLoad(page, step.click);
    assert.equal(new URL(page.url()).pathname, step.path, step.click);
    assert.match(await location(), new RegExp(`Location: ${step.path}\\s*$`));
    const { names: shown } = await readListing(page);
    for (const name of step.shows) assert.ok(shown.includes(name), `${step.path} lists ${name}`);
    const parentRows = await page.locator('.ico_pdir').count();
    assert.equal(parentRows, step.path === '/' ? 0 : 1, `${step.path} parent row`);
  }
});

// A folder asked for without its final "/" is redirected; the browser must land in that folder
// even when its name holds "#", "?", "%", a blank or a non-ASCII letter, and a file named with
// an accented last letter opens from the listing.
test('folder redirects and accented names reach their targets in Chromium', { timeout: 120_000 }, async (t) => {
  const root = tempDir(t);
  const names = ['h#sh', 'a b', '100%', 'q?x', 'é'];
  // Plain text goes out without a charset, so the contents stay ASCII.
  names.forEach((name, i) => {
    fs.mkdirSync(path.join(root, 'docs', name), { recursive: true });
    fs.writeFileSync(path.join(root, 'docs', name, 'inside.txt'), `inside ${i}`);
  });
  fs.writeFileSync(path.join(root, 'résumé'), 'curriculum');
  const { origin } = await startLauncher(t, root);
  const browser = await openBrowser(t);
  const page = await browser.newPage();
  for (const [i, name] of names.entries()) {
    const response = await page.goto(`${origin}/docs/${encodeURIComponent(name)}`);
    assert.equal(response.status(), 200, name);
    assert.equal(decodeURIComponent(new URL(page.url()).pathname), `/docs/${name}/`, name);
    await page.click('a[href$="inside.txt"]');
    assert.equal(await page.textContent('body'), `inside ${i}`, name);
  }
  await page.goto(`${origin}/`);
  await page.click('a[href$="sum%c3%a9"]');
  assert.equal(await page.textContent('body'), 'curriculum');
});
