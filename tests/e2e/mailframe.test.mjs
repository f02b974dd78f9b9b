// The isolated frame for received mail: nothing remote loads before the user
// allows it (no image, no style sheet, no font), and links only ever leave
// for the system browser when they are http or https.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { withApp, tempDir, SOURCE_DIR, openWithOfflineAccount } from './lib/harness.mjs';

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

// [mail HTML, whether it refers to remote content the frame keeps out]
const REMOTE_CASES = [
  ['<html><body>Halo<br/>dunia</body></html>', false],
  ['<p>Salam</p><img src="cid:logo@contoh"><img src="data:image/png;base64,AAAA">', false],
  ['<a href="https://contoh.test/">tautan saja</a>', false],
  ['<img src="https://x.test/p.png">', true],
  ['<img src="//x.test/p.png">', true],
  ['<img src="logo.png">', true],
  ['<img src="data:image/png;base64,AAAA" srcset="data:image/png;base64,BBBB 1x, https://x.test/2.png 2x">', true],
  ['<img srcset="data:image/png;base64,AAAA 1x">', false],
  ['<table background="http://x.test/bg.png"><tr><td>t</td></tr></table>', true],
  ['<div style="background:url(\'https://x.test/bg.png\')">t</div>', true],
  ['<div style="background:url(data:image/png;base64,AAAA)">t</div>', false],
  ['<style>@import "https://x.test/s.css";</style>t', true],
  ['<style>@font-face{font-family:F;src:url(https://x.test/f.woff)}</style>t', true],
  ['<style>p{color:red}</style>t', false],
  ['<svg><image href="https://x.test/s.png"/></svg>', true],
  ['<video poster="https://x.test/v.png"></video>', true],
  ['<div><template shadowrootmode="open"><img src="https://x.test/s.png"></template></div>', true],
];

test('what counts as remote content of a mail', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    await page.goto(tv.url);
    await page.waitForSelector('.welcome');
    const got = await page.evaluate(async (cases) => {
      const { hasRemoteContent } = await import('/mailframe.js');
      return cases.map(([mail]) => hasRemoteContent(mail));
    }, REMOTE_CASES);
    assert.deepEqual(
      got.map((v, i) => [REMOTE_CASES[i][0], v]),
      REMOTE_CASES,
    );
  });
});

// [mail HTML, the frame's body as the frame parses it]
const FETCH_AHEAD_CASES = [
  ['<link rel="prefetch" href="https://x.test/a">t', 't'],
  ['<LINK REL=preload as=image href=https://x.test/i.png>t', 't'],
  ['<link rel="dns-prefetch" href="//x.test"><link rel="preconnect" href="https://x.test"><link rel="modulepreload" href="https://x.test/m.js">t', 't'],
  ['<link rel="stylesheet" href="https://x.test/s.css"><p>t</p>', '<p>t</p>'],
  ['<link rel="prerender" href="https://x.test/next"><link rel="alternate" href="https://x.test/feed">t', 't'],
  [
    '<meta http-equiv="x-dns-prefetch-control" content="on"><meta http-equiv="Link" content="<https://x.test/>; rel=preconnect"><meta name="viewport" content="width=device-width">t',
    '<meta name="viewport" content="width=device-width">t',
  ],
  ['<script type="speculationrules">{"prefetch":[{"source":"list","urls":["https://x.test/"]}]}</script>t', 't'],
  ['<a href="https://x.test/" rel="prefetch noopener">a</a>', '<a href="https://x.test/" rel="noopener">a</a>'],
  ['<a href="https://x.test/" rel=" PreConnect ">a</a>', '<a href="https://x.test/">a</a>'],
  ['<video preload="auto" src="https://x.test/v.mp4"></video>', '<video src="https://x.test/v.mp4"></video>'],
  ['<noscript><link rel="prefetch" href="https://x.test/n"></noscript>t', '<noscript></noscript>t'],
  [
    '<div><template shadowrootmode="open"><link rel="prefetch" href="https://x.test/s"><b>s</b></template></div>',
    '<div><template shadowrootmode="open"><b>s</b></template></div>',
  ],
  ['</body></html><link rel="prefetch" href="https://x.test/late">t', 't'],
  // The first parse puts the style into an HTML mglyph (moved out of the
  // table) and reads its text as text; written out, the mglyph stands in the
  // mtext and is MathML, so the second parse reads the style's text as
  // markup, and the <link> in it becomes an element of the body.
  [
    '<link rel="prefetch" href="https://x.test/a"><math><mtext><table><mglyph><style></mglyph><link rel="stylesheet" href="https://x.test/grown.css"></style></table></mtext></math>',
    '<math><mtext><mglyph><style></style></mglyph><table></table></mtext></math>',
  ],
  // A mail without any of it reaches the frame exactly as it came.
  [
    '<table><tr><td>x</td></tr></table><style>p{color:red}</style><img src="https://x.test/p.png"><a href="https://x.test/">a</a>',
    '<table><tbody><tr><td>x</td></tr></tbody></table><style>p{color:red}</style><img src="https://x.test/p.png"><a href="https://x.test/">a</a>',
  ],
];

test('the mail frame drops what makes the browser fetch ahead', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    await page.goto(tv.url);
    const r = await page.evaluate(async (cases) => {
      const { mailFrameDocument } = await import('/mailframe.js');
      return cases.map(([mail]) => {
        const text = mailFrameDocument(mail, true);
        const doc = new DOMParser().parseFromString(text, 'text/html');
        return {
          body: doc.body.innerHTML,
          ahead: doc.body.querySelectorAll('link, meta[http-equiv], script').length,
          unchanged: text.includes(mail),
          dnsPrefetch: Array.from(doc.querySelectorAll('meta[http-equiv="x-dns-prefetch-control"]')).map(
            (m) => `${m.parentElement.tagName}:${m.content}`,
          ),
        };
      });
    }, FETCH_AHEAD_CASES);
    FETCH_AHEAD_CASES.forEach(([mail, want], i) => {
      assert.equal(r[i].body, want, `mailFrameDocument(${JSON.stringify(mail)})`);
      assert.equal(r[i].ahead, 0, `no fetch-ahead element left: ${JSON.stringify(mail)}`);
      assert.deepEqual(r[i].dnsPrefetch, ['HEAD:off'], `DNS prefetching off, once: ${JSON.stringify(mail)}`);
    });
    assert.equal(r.at(-1).unchanged, true, 'a mail with nothing to drop is left as it came');
  });
});

// With remote content allowed, what the policy lets load (images, style
// sheets, fonts) still loads only where the mail shows it, never ahead.
test('with remote content allowed nothing is fetched ahead', async (t) => {
  const beacon = await beaconServer();
  let connections = 0;
  const preconnect = net.createServer((sock) => {
    connections++;
    sock.destroy();
  });
  await new Promise((resolve) => preconnect.listen(0, '127.0.0.1', resolve));
  const preconnectBase = `https://127.0.0.1:${preconnect.address().port}`;
  try {
    await withApp(t, async ({ tv, page }) => {
      await page.goto(tv.url);
      await page.waitForSelector('.welcome');
      const b = beacon.base;
      const mail =
        `<link rel="prefetch" href="${b}/ahead-prefetch.png">` +
        `<link rel="preload" as="image" href="${b}/ahead-preload.png">` +
        `<link rel="preload" as="style" href="${b}/ahead-preload.css">` +
        `<link rel="preload" as="font" type="font/woff" crossorigin href="${b}/ahead-preload.woff">` +
        `<link rel="modulepreload" href="${b}/ahead-module.js">` +
        `<link rel="preconnect" href="${preconnectBase}">` +
        `<link rel="dns-prefetch" href="${preconnectBase}">` +
        // A preload that only a second parse of the cleaned mail makes.
        `<math><mtext><table><mglyph><style></mglyph><link rel="preload" as="image" href="${b}/ahead-grown.png"></style></table></mtext></math>` +
        `<p>Halo <img src="${b}/shown-pixel.png" width="1" height="1"></p>`;
      await showFrame(page, 'ahead', mail, true);
      await page.waitForTimeout(1500);
      assert.ok(beacon.seen.includes('/shown-pixel.png'), `remote images load once allowed (${beacon.seen})`);
      assert.deepEqual(beacon.seen.filter((u) => u.startsWith('/ahead-')), [], 'nothing fetched ahead');
      assert.equal(connections, 0, 'no connection opened ahead');
    });
  } finally {
    preconnect.close();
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
    await openWithOfflineAccount(tv, page);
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
