// The isolated frame for received mail: nothing remote loads before the user
// allows it (no image, no style sheet, no font), and links only ever leave
// for the system browser when they are http or https.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { withApp, tempDir, SOURCE_DIR, insertAccountRow } from './lib/harness.mjs';

// An HTTPS server on loopback that records every path asked for.
async function beaconServer() {
  const dir = tempDir('tv-e2e-certs-');
  const r = spawnSync('sh', [path.join(SOURCE_DIR, 'tests/harness/mkcerts.sh'), dir], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`mkcerts failed: ${r.stderr}`);
  const seen = [];
  const server = https.createServer(
    { key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.pem')) },
    (req, res) => {
      seen.push(req.url);
      const type = req.url.endsWith('.css') ? 'text/css' : req.url.endsWith('.png') ? 'image/png' : 'font/woff';
      res.writeHead(200, { 'Content-Type': type, 'Access-Control-Allow-Origin': '*' });
      res.end(req.url.endsWith('.css') ? 'body{color:red}' : '');
    },
  );
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `https://127.0.0.1:${server.address().port}`;
  return {
    base,
    seen,
    close: () => {
      server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const mailHtml = (base, tag) =>
  `<link rel="stylesheet" href="${base}/${tag}-sheet.css">` +
  `<style>@import url("${base}/${tag}-import.css"); @font-face{font-family:Beacon;src:url(${base}/${tag}-font.woff)}` +
  'body{font-family:Beacon}</style>' +
  `<p>Halo <img src="${base}/${tag}-pixel.png" width="1" height="1"></p>` +
  `<div style="background-image:url(${base}/${tag}-bg.png);width:10px;height:10px"></div>` +
  '<p><a id="web" href="https://example.test/halaman">web</a> ' +
  '<a id="js" href="javascript:parent.__clicked=1">js</a> ' +
  '<a id="file" href="file:///etc/passwd">file</a> ' +
  '<a id="mail" href="mailto:budi%40contoh.id?subject=x">mail</a></p>';

async function showFrame(page, id, html, allowRemote) {
  await page.evaluate(
    async ([id, html, allowRemote]) => {
      const { showMailFrame } = await import('/mailframe.js');
      const f = document.createElement('iframe');
      f.id = id;
      document.body.appendChild(f);
      await new Promise((resolve) => {
        f.addEventListener('load', resolve, { once: true });
        showMailFrame(f, html, allowRemote);
      });
    },
    [id, html, allowRemote],
  );
}

test('nothing remote loads in a mail frame until images are allowed', async (t) => {
  const beacon = await beaconServer();
  try {
    await withApp(
      t,
      async ({ tv, page }) => {
        await page.goto(tv.url);
        await page.waitForSelector('.welcome');

        await showFrame(page, 'blocked', mailHtml(beacon.base, 'before'), false);
        await page.waitForTimeout(1500);
        assert.deepEqual(beacon.seen, [], 'no request leaves before "Tampilkan gambar"');
        const attrs = await page.$eval('#blocked', (f) => ({
          sandbox: f.getAttribute('sandbox'),
          title: f.getAttribute('title'),
          height: parseFloat(f.style.height) || 0,
          policy: f.contentDocument.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
        }));
        assert.equal(attrs.sandbox, 'allow-same-origin');
        assert.equal(attrs.title, 'Isi email');
        assert.ok(attrs.height > 8, 'the frame takes its content height');
        assert.equal(attrs.policy, "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:");

        await showFrame(page, 'allowed', mailHtml(beacon.base, 'after'), true);
        await page.waitForTimeout(1500);
        assert.ok(beacon.seen.includes('/after-pixel.png'), `the image loads once allowed (${beacon.seen})`);
        assert.ok(beacon.seen.includes('/after-font.woff'), `a remote font loads once allowed (${beacon.seen})`);
        assert.ok(!beacon.seen.some((u) => u.startsWith('/before-')), 'the first frame still loaded nothing');
      },
    );
  } finally {
    beacon.close();
  }
});

test('links in a mail frame: only http and https go to the system browser', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const opened = [];
    await page.route('**/platform/open_url', async (route) => {
      opened.push(JSON.parse(route.request().postData()).url);
      await route.fulfill({ contentType: 'application/json', body: '{"error":"no browser"}' });
    });
    // An account, so that a mailto: link opens the compose dialog.
    await tv.stop();
    insertAccountRow(tv, {
      name: 'Uji',
      email: 'uji@contoh.test',
      imap_host: '127.0.0.1',
      imap_port: 1,
      imap_security: 'ssl',
      smtp_host: '127.0.0.1',
      smtp_port: 1,
      smtp_security: 'ssl',
      username: 'uji@contoh.test',
    });
    await tv.start();
    await page.goto(tv.url);
    await page.waitForFunction(() => /^(Terakhir sinkron|Sinkron gagal)/.test(document.getElementById('sync-status').textContent));
    await page.evaluate(() => document.querySelectorAll('#toast-root .toast').forEach((t) => t.remove()));
    await showFrame(page, 'links', mailHtml('https://127.0.0.1:9', 'x'), false);
    const frame = page.frameLocator('#links');
    for (const id of ['js', 'file', 'web', 'mail']) await frame.locator(`#${id}`).click();
    await page.waitForTimeout(300);

    assert.deepEqual(opened, ['https://example.test/halaman']);
    await page.waitForSelector('[data-dialog="compose"]');
    assert.equal(await page.inputValue('#compose-to'), 'budi@contoh.id', 'only the address, without its parameters');
    assert.equal(await page.inputValue('#compose-subject'), '');
    assert.equal(await page.evaluate(() => window.__clicked), undefined, 'a javascript: link never runs');
    assert.equal(await page.$eval('#links', (f) => f.contentWindow.location.href), 'about:srcdoc', 'the frame never navigates');
    const toasts = await page.$$eval('#toast-root .toast-text', (e) => e.map((x) => x.textContent));
    assert.deepEqual(toasts, ['Link tidak bisa dibuka di browser. Coba lagi, atau salin link-nya dari email di webmail.']);
  });
});

test('the page opens only web addresses of its own links in the system browser', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const opened = [];
    await page.route('**/platform/open_url', async (route) => {
      opened.push(JSON.parse(route.request().postData()).url);
      await route.fulfill({ contentType: 'application/json', body: '{"ok":null}' });
    });
    await page.goto(tv.url);
    await page.waitForSelector('.welcome');
    // Links as the views draw them from outside data (a prospect's site).
    await page.evaluate(() => {
      const p = document.createElement('p');
      p.innerHTML =
        '<a id="ok" data-ext href="https://contoh.id/kerja-sama">a</a>' +
        '<a id="bad" data-ext href="javascript:window.__clicked=1">b</a>' +
        '<a id="file" data-ext href="file:///etc/passwd">c</a>';
      document.getElementById('main').appendChild(p);
    });
    for (const id of ['ok', 'bad', 'file']) await page.click(`#${id}`);
    await page.waitForTimeout(300);
    assert.deepEqual(opened, ['https://contoh.id/kerja-sama']);
    assert.equal(await page.evaluate(() => window.__clicked), undefined);
    assert.ok(page.url().startsWith(tv.origin));
  });
});
