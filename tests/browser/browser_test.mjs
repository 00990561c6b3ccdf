// SPDX-License-Identifier: MIT
// The demo site in a real browser: the system's Chromium, headless, driven
// by Playwright. Opens the page of links, follows both links, checks that
// the picture decoded at its file's size, and saves screenshots.
// Usage: node browser_test.mjs BASE_URL IMAGE_FILE SCREENSHOT_FOLDER
import { chromium } from 'playwright-core';
import { accessSync, constants, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';

const [base, imageFile, shots] = process.argv.slice(2);

// Users' browsers live in different places: a setting, else PATH.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const folder of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(join(folder, name), constants.X_OK);
        return join(folder, name);
      } catch {}
    }
  }
  return null;
}

// A PNG's width and height, from its IHDR chunk.
function pngSize(file) {
  const bytes = readFileSync(file);
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

let failures = 0;
function expect(what, holds, detail = '') {
  console.log(`${holds ? 'ok' : 'FAILED'}: ${what}${holds || !detail ? '' : ` (${detail})`}`);
  if (!holds) failures += 1;
}

const executablePath = findChromium();
if (!executablePath) {
  console.log('SKIPPED: no chromium on PATH (Debian: apt-get install chromium)');
  process.exit(77);
}
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) args.push('--no-sandbox');  // Chromium will not start as root without

const profile = mkdtempSync(join(tmpdir(), 'brellind-chromium-'));
const context = await chromium.launchPersistentContext(profile, { executablePath, args });
try {
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(15000);

  await page.goto(`${base}/`);
  const links = await page.locator('a').allTextContents();
  expect('the page shows the two links', JSON.stringify(links) === '["varnetick","Picture"]',
         JSON.stringify(links));
  await page.screenshot({ path: join(shots, 'page.png') });

  await page.click('text=Picture');
  await page.waitForURL(`${base}/pic`);
  await page.waitForFunction(() => document.images.length > 0 && document.images[0].complete);
  const shown = await page.evaluate(
      () => ({ width: document.images[0].naturalWidth, height: document.images[0].naturalHeight }));
  const expected = pngSize(imageFile);
  expect('the picture decodes at its file\'s size',
         shown.width === expected.width && shown.height === expected.height,
         `${shown.width}x${shown.height}, file ${expected.width}x${expected.height}`);
  await page.screenshot({ path: join(shots, 'picture.png') });

  await page.goBack();
  await page.waitForURL(`${base}/`);
  await page.click('text=varnetick');
  await page.waitForURL(`${base}/varnetick`);
  expect('the greeting without hello', (await page.textContent('body')) === 'Varnetick');

  await page.goto(`${base}/varnetick?hello=1`);
  expect('the greeting with hello', (await page.textContent('body')) === 'Hello World!');

  // An empty 404 makes Chromium show its own error page, and goto fail;
  // the response itself is what counts.
  const missing = page.waitForResponse(`${base}/no-such-page`);
  await page.goto(`${base}/no-such-page`).catch(() => {});
  const status = (await missing).status();
  expect('another path is not found', status === 404, String(status));
} catch (error) {
  expect('the browser run', false, error.message);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failures > 0 ? 1 : 0);
