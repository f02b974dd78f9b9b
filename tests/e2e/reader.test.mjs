// The thread reader in the browser against the harness's Dovecot: read
// modes, the isolated frame of a hostile mail, links, saving an attachment,
// the outreach bar, the domain card and the reply buttons.  Uses dewi's
// account (no other browser test uses her; her folders are emptied first).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { withApp, waitForToast, toastTexts, eventually, recordCompose } from './lib/harness.mjs';
import { withMailboxOf, plainMail, htmlMail, mailWithAttachment, recorded, artifactPath } from './lib/mailbox.mjs';

const USER = 'dewi@example.test';

function withReader(t, prepare, fn, opts = {}) {
  const withRecord = (ctx) => fn({ ...ctx, record: path.join(ctx.dir, 'desktop-record.jsonl') });
  return withMailboxOf(t, USER, prepare, withRecord, {
    beforeOpen: async ({ tv, page }) => {
      // The compose dialog is another module: here it only records how the
      // reader opens it.
      await recordCompose(page);
      if (opts.readMode) await tv.invoke('set_setting', { key: 'read_on_open', value: opts.readMode });
    },
    extraEnv: (dir) => ({
      TARVELO_TEST_RECORD: path.join(dir, 'desktop-record.jsonl'),
      TARVELO_TEST_DIALOG_ANSWER: JSON.stringify(path.join(dir, 'disimpan.pdf')),
    }),
  });
}

const rowOf = (page, subject) => page.locator('#msg-list .msg-item', { hasText: subject });
const openRow = async (page, subject) => {
  await rowOf(page, subject).locator('.msg-row').click();
  await page.waitForFunction((s) => document.querySelector('#reader .reader-subject')?.textContent === s, subject);
};
const isSeen = (page, subject) => rowOf(page, subject).evaluate((e) => e.classList.contains('seen'));

for (const mode of ['delay', 'never']) {
  test(`read mode "${mode}"`, async (t) => {
    const w = `Mode${crypto.randomUUID().slice(0, 8)}`;
    await withReader(
      t,
      (box) => {
        box.deliver(plainMail(USER, `${w} pertama`));
        box.deliver(plainMail(USER, `${w} kedua`));
      },
      async ({ page, tv }) => {
        await openRow(page, `${w} pertama`);
        assert.equal(await isSeen(page, `${w} pertama`), false, 'not read on opening');
        // Another message within three seconds: the first stays unread.
        await page.waitForTimeout(1500);
        await openRow(page, `${w} kedua`);
        await page.waitForTimeout(3500);
        assert.equal(await isSeen(page, `${w} pertama`), false);
        assert.equal(await isSeen(page, `${w} kedua`), mode === 'delay', 'read after three seconds only in "delay"');
        const id = Number(await rowOf(page, `${w} kedua`).getAttribute('data-row'));
        const stored = (await tv.invoke('get_message', { id, markRead: false })).ok.message.seen;
        assert.equal(stored, mode === 'delay');
      },
      { readMode: mode },
    );
  });
}

// A plain HTTP server on loopback that counts every request made to it.
async function beacon() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    const png = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
      'base64',
    );
    if (req.url.endsWith('.png')) res.writeHead(200, { 'Content-Type': 'image/png' }).end(png);
    else if (req.url.endsWith('.css')) res.writeHead(200, { 'Content-Type': 'text/css' }).end('body{color:red}');
    else res.writeHead(200, { 'Content-Type': 'text/html' }).end('<script>parent.parent.__pwned="nav"</script>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, hits, close: () => server.close() };
}

const hostileHtml = (b) =>
  `<meta http-equiv="refresh" content="0;url=${b}/refresh">` +
  `<link rel="stylesheet" href="${b}/sheet.css">` +
  `<style>@import url("${b}/import.css"); @font-face{font-family:Jejak;src:url(${b}/font.woff)} body{font-family:Jejak}</style>` +
  `<script>parent.__pwned = "script"; new Image().src = "${b}/script.png";</script>` +
  '<p>Halo, penawaran kerja sama.</p>' +
  `<img id="pixel" src="${b}/pixel.png" width="1" height="1">` +
  `<img src="data:," onerror="parent.__pwned='onerror'; new Image().src='${b}/onerror.png'">` +
  `<img srcset="${b}/srcset.png 1x" alt="s">` +
  `<svg width="10" height="10" onload="parent.__pwned='svg'"><image href="${b}/svg.png" width="10" height="10"/></svg>` +
  `<div style="background:url(${b}/bg.png);width:10px;height:10px"></div>` +
  `<iframe src="${b}/inner.html"></iframe>` +
  '<p><a id="js" href="javascript:parent.__pwned=\'link\'">klik</a> ' +
  '<a id="web" href="https://contoh.test/penawaran">Lihat penawaran</a></p>';

test('a hostile mail loads nothing and runs nothing until "Tampilkan gambar"; links go to the system browser', async (t) => {
  const server = await beacon();
  const w = `Jahat${crypto.randomUUID().slice(0, 8)}`;
  try {
    await withReader(
      t,
      (box) => box.deliver(htmlMail(USER, w, hostileHtml(server.base))),
      async ({ page, context, record }) => {
        const seenByBrowser = [];
        const onRequest = (r) => {
          if (r.url().startsWith(server.base)) seenByBrowser.push(r.url());
        };
        context.on('requestfinished', onRequest);
        await openRow(page, w);
        const frame = page.frameLocator('#reader iframe.mail-frame');
        await frame.locator('#web').waitFor();
        assert.equal(
          await page.textContent('#reader .images-bar'),
          'Gambar eksternal diblokir untuk privasi (mencegah tracking pixel). Tampilkan gambar',
        );
        await page.waitForTimeout(2000);
        assert.deepEqual(server.hits, [], 'no request reached the server');
        assert.deepEqual(seenByBrowser, [], 'no request of the browser was answered');
        assert.equal(await page.evaluate(() => window.__pwned), undefined, 'nothing ran');
        const frameHandle = await page.$('#reader iframe.mail-frame');
        assert.equal(await frameHandle.getAttribute('sandbox'), 'allow-same-origin');
        assert.equal(await frameHandle.evaluate((f) => f.contentWindow.location.href), 'about:srcdoc');

        // Links: the web address goes to the system browser, the frame stays.
        await frame.locator('#js').click();
        await frame.locator('#web').click();
        await page.waitForTimeout(300);
        const opened = recorded(record).filter((l) => l.op === 'open_url');
        assert.deepEqual(opened, [{ op: 'open_url', url: 'https://contoh.test/penawaran' }]);
        assert.equal(await frameHandle.evaluate((f) => f.contentWindow.location.href), 'about:srcdoc');
        assert.equal(page.url().startsWith('http://127.0.0.1:'), true, 'the page itself never left');
        assert.equal(await page.evaluate(() => window.__pwned), undefined);

        // Allowed: images load, scripts still do not run.
        await page.click('#reader [data-images]');
        assert.equal(await page.locator('#reader .images-bar').count(), 0, 'the bar is gone');
        await eventually(() => server.hits.includes('/pixel.png'), 'the image loads once allowed');
        await page.waitForTimeout(1000);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        for (const bad of ['/script.png', '/onerror.png', '/refresh', '/inner.html'])
          assert.ok(!server.hits.includes(bad), `${bad} was never asked for (${server.hits})`);
        context.off('requestfinished', onRequest);
      },
    );
  } finally {
    server.close();
  }
});

// An HTML mail whose only picture is an inline part the HTML shows by cid:.
function inlinePictureMail(to, subject) {
  const b = `r-${crypto.randomUUID()}`;
  const png =
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  return (
    `From: Prospek Uji <prospek@contoh.test>\r\nTo: ${to}\r\nSubject: ${subject}\r\n` +
    `Message-ID: <${crypto.randomUUID()}@e2e.contoh.test>\r\nDate: ${new Date().toUTCString().replace('GMT', '+0000')}\r\n` +
    `MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary="${b}"\r\n\r\n` +
    `--${b}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Salam,</p><img src="cid:logo@contoh" alt="logo">\r\n` +
    `--${b}\r\nContent-Type: image/png\r\nContent-ID: <logo@contoh>\r\nContent-Disposition: inline\r\n` +
    `Content-Transfer-Encoding: base64\r\n\r\n${png}\r\n--${b}--\r\n`
  );
}

test('the blocked-images bar only for mail that refers to remote pictures', async (t) => {
  const w = `Gambar${crypto.randomUUID().slice(0, 8)}`;
  const cases = [
    ['teks biasa', (s) => plainMail(USER, s), false],
    ['gambar tersemat', (s) => inlinePictureMail(USER, s), false],
    ['gambar jauh', (s) => htmlMail(USER, s, '<p>Halo</p><img src="https://contoh.test/pixel.png">'), true],
  ];
  await withReader(
    t,
    (box) => {
      for (const [name, mail] of cases) box.deliver(mail(`${w} ${name}`));
    },
    async ({ page }) => {
      for (const [name, , bar] of cases) {
        await openRow(page, `${w} ${name}`);
        await page.waitForSelector('#reader .msg-card.open .card-body');
        assert.equal(await page.locator('#reader .images-bar').count(), bar ? 1 : 0, name);
      }
    },
  );
});

test('saving an attachment writes its bytes where the save dialog points; its outcome replaces the progress toast', async (t) => {
  const bytes = crypto.randomBytes(70000);
  const w = `Lampiran${crypto.randomUUID().slice(0, 8)}`;
  await withReader(
    t,
    (box) => box.deliver(mailWithAttachment(USER, w, 'penawaran harga.pdf', bytes)),
    async ({ page, dir, record }) => {
      assert.equal(await rowOf(page, w).locator('.chip', { hasText: 'Lampiran' }).count(), 1);
      await openRow(page, w);
      const att = page.locator('#reader .att');
      assert.equal(await att.getAttribute('title'), 'Simpan penawaran harga.pdf');
      assert.equal(await att.locator('.att-size').textContent(), '68 KB');
      const progress = 'Mengunduh penawaran harga.pdf…';
      const dest = path.join(dir, 'disimpan.pdf');

      // A folder where the file should go: the save fails, and only its
      // failure is left on screen.
      fs.mkdirSync(dest);
      await att.click();
      await page.waitForSelector('#toast-root .toast.error', { timeout: 30000 });
      assert.ok(!(await toastTexts(page)).includes(progress), 'no progress toast beside the failure');
      fs.rmdirSync(dest);

      await att.click();
      await waitForToast(page, progress);
      const done = await waitForToast(page, 'penawaran harga.pdf tersimpan.', 30000);
      assert.ok(!(await toastTexts(page)).includes(progress), 'no progress toast beside the success');
      assert.ok(Buffer.from(fs.readFileSync(dest)).equals(bytes), 'the saved file has the attachment bytes');
      const dialog = recorded(record).find((l) => l.op === 'save_dialog');
      assert.equal(dialog.defaultPath, 'penawaran harga.pdf');
      assert.equal(dialog.title, 'Simpan lampiran');
      await (await done.$('.toast-action')).click();
      await eventually(() => recorded(record).some((l) => l.op === 'reveal_file' && l.path === dest), 'the file is revealed');
    },
  );
});

test('outreach bar: track, save with a price, untrack after a question; domain card and reply buttons', async (t) => {
  const w = `Prospek${crypto.randomUUID().slice(0, 8)}`;
  await withReader(
    t,
    (box) => {
      box.deliver(plainMail(USER, w, { from: 'Budi Santoso <budi@majalah.contoh.co.id>', headers: `Cc: ${USER}, rina@contoh.co.id\r\n` }));
    },
    async ({ page, tv, accountId }) => {
      await openRow(page, w);
      const id = Number(await rowOf(page, w).getAttribute('data-row'));
      const detail = async () => (await tv.invoke('get_message', { id, markRead: false })).ok;

      // The domain card asks for the prospect's registrable domain.  No
      // public service is reachable from the tests, so the analysis answers
      // with what it could learn (no list, no site) and the card draws it.
      await page.waitForSelector('#reader .dcard .dcard-domain');
      assert.equal(await page.getAttribute('#reader .dcard [data-dcard-refresh]', 'data-dcard-refresh'), 'contoh.co.id');
      const cached = (await tv.invoke('domains_cached', { domains: ['rina@contoh.co.id'] })).ok;
      assert.deepEqual(
        cached.map((d) => [d.domain, d.free_mail, d.reachable, d.tranco_unavailable, d.score]),
        [['contoh.co.id', false, false, true, 15]],
      );

      // Reply, reply to all and forward open compose on the conversation's last message.
      for (const a of ['reply', 'reply-all', 'forward']) await page.click(`#reader [data-action="${a}"]`);
      assert.deepEqual(await page.evaluate(() => window.__composed), [
        { mode: 'reply', accountId, messageId: id },
        { mode: 'replyAll', accountId, messageId: id },
        { mode: 'forward', accountId, messageId: id },
      ]);

      assert.equal(await page.textContent('#reader .outreach-bar.untracked span'), 'Belum dilacak sebagai outreach');
      await page.click('#reader [data-action="track"]');
      await waitForToast(page, 'Percakapan dilacak sebagai prospek.');
      await page.waitForSelector('#reader .outreach-bar[data-thread]');
      assert.equal(await page.textContent('#reader .ob-title strong'), 'Prospek outreach');
      assert.equal(await page.getAttribute('#reader [name="price"]', 'placeholder'), 'mis. 850.000');

      await page.fill('#reader [name="price"]', 'Rp 850.000');
      await page.fill('#reader [name="campaign"]', '  Link building klien A  ');
      await page.selectOption('#reader [name="status"]', 'dibalas');
      await page.fill('#reader [name="notes"]', 'Artikel tamu, 1 link');
      await page.click('#reader [data-action="save-outreach"]');
      await waitForToast(page, 'Prospek disimpan.');
      let d = await detail();
      assert.equal(d.outreach_price, 850000);
      assert.equal(d.outreach.campaign, 'Link building klien A');
      assert.equal(d.outreach.status, 'dibalas');
      assert.equal(d.outreach.notes, 'Artikel tamu, 1 link');
      await page.waitForFunction(() => document.querySelector('#reader [name="price"]')?.value === '850.000');
      await page.waitForSelector('#msg-list .msg-item .pill.st-dibalas');
      await page.screenshot({ path: artifactPath('mail-reader.png') });

      // An empty price field clears the price.
      await page.fill('#reader [name="price"]', '');
      const priced = page.waitForRequest('**/invoke/set_outreach_price');
      await page.click('#reader [data-action="save-outreach"]');
      assert.equal(JSON.parse((await priced).postData()).price, null);
      await page.waitForFunction(() => document.querySelector('#reader [name="price"]')?.placeholder && !document.querySelector('#reader [name="price"]').value);
      await page.waitForTimeout(300);
      d = await detail();
      assert.equal(d.outreach_price, null);

      // Untracking asks first.
      const questions = [];
      page.once('dialog', (dlg) => {
        questions.push(dlg.message());
        dlg.dismiss();
      });
      await page.click('#reader [data-action="untrack"]');
      await page.waitForTimeout(300);
      assert.deepEqual(questions, ['Berhenti melacak percakapan ini sebagai outreach?']);
      assert.notEqual((await detail()).outreach, null, 'a "no" keeps the record');
      page.once('dialog', (dlg) => dlg.accept());
      await page.click('#reader [data-action="untrack"]');
      await page.waitForSelector('#reader .outreach-bar.untracked');
      assert.equal((await detail()).outreach, null);
    },
  );
});

test('the domain card draws an analysis: six figures, the free-mail line, collapsing', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    await page.goto(tv.url);
    await page.waitForSelector('.welcome');
    const day = 86400;
    const now = Math.floor(Date.now() / 1000);
    const info = {
      domain: 'contoh.co.id', fetched_at: now, free_mail: false, reachable: true, blocked_status: null,
      site_url: 'https://contoh.co.id/', site_title: 'Majalah Contoh', platform: 'WordPress', tranco_rank: 15400,
      tranco_unavailable: false, registered_at: now - 6 * 366 * day, age_source: 'rdap', last_post_at: now - 3 * day,
      activity_source: 'feed', post_count: 120, post_count_approx: true, guest_url: 'https://contoh.co.id/kerja-sama',
      guest_label: 'Kerja sama', contact_emails: ['redaksi@contoh.co.id'], contact_url: 'https://contoh.co.id/kontak',
      mx_ok: false, score: 72, score_parts: ['Populer'],
    };
    const figures = await page.evaluate(async (info) => {
      const { domainCard } = await import('/domain-card.js');
      const el = document.createElement('div');
      el.innerHTML = String(domainCard(info));
      document.body.appendChild(el);
      const out = Array.from(el.querySelectorAll('.dfig')).map((f) =>
        [f.querySelector('.dfig-label').textContent, f.querySelector('.dfig-value').textContent, f.querySelector('.dfig-note').textContent].join(' | '),
      );
      out.push(el.querySelector('.dcard-about').textContent, el.querySelector('.potential').textContent);
      el.innerHTML = String(domainCard({ ...info, free_mail: true, domain: 'gmail.com' }));
      out.push(el.textContent);
      localStorage.setItem('tv-domain-card-collapsed', '1');
      el.innerHTML = String(domainCard(info));
      out.push(String(el.querySelectorAll('.dfig').length), el.querySelector('[data-dcard-toggle]').title);
      return out;
    }, info);
    assert.deepEqual(figures, [
      'Popularitas | #15.400 dunia | Peringkat Tranco',
      `Umur domain | 6 tahun | Terdaftar ${new Date((now - 6 * 366 * day) * 1000).toLocaleString('id-ID', { month: 'short', year: 'numeric' })}`,
      'Aktivitas | 3 hari lalu | Artikel terbaru (RSS) · ±120 URL',
      'Kolaborasi | Kerja sama | Halaman guest post / iklan / kerja sama',
      'Kontak | redaksi@contoh.co.id | Halaman kontak',
      'Email domain | Tidak bisa (tanpa MX) | Cek MX record',
      'Majalah Contoh · WordPress',
      '72',
      'Email pribadi (gmail.com) — tidak ada situs untuk dinilai.',
      '0',
      'Tampilkan detail',
    ]);
  });
});
