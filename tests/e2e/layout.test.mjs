// The pages at the window's own sizes, its default 1320×820 and its minimum
// 980×600, over a store of long addresses, subjects, campaign names and
// error texts: every row action of the follow-up and drafts pages lies in
// the window, the pipeline shows all seven headings, no page scrolls
// sideways, and the reader breaks an address only after "@" or "-" or
// before ".".  Screenshots of each page at both sizes are kept.  The
// sidebar's foot stays in view at 1366×768 and 980×600 too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, saveScreenshot, tempDir } from './lib/harness.mjs';
import { seedStore, domainInfo, serveCachedDomains, daysFromNow } from './lib/outreach-store.mjs';
import { startUpdateHost, routeEnv, UPDATE_PRIMARY } from './lib/fixtures.mjs';

const SIZES = [
  [1320, 820],
  [980, 600],
];

const OWN = 'kemitraan.media.wilayah-timur@agensi-pemasaran-digital-nusantara.co.id';
const CAMPAIGN = 'Link building klien Sinar Jaya Abadi — artikel sponsor kuartal tiga (media nasional dan regional)';
const CAMPAIGN_2 = 'Penempatan tautan rubrik gaya hidup & kesehatan untuk klien Apotek Sehat Sentosa';
const SUBJECT = 'Penawaran kerja sama publikasi artikel sponsor dan penempatan tautan di rubrik teknologi untuk kuartal ketiga';
const REFUSED =
  'Server SMTP menolak penerima: 550 5.1.1 <redaksi.kerjasama.iklan@majalah-teknologi-dan-bisnis-indonesia.co.id>: ' +
  'Recipient address rejected: User unknown in virtual mailbox table';

const DOMAINS = [
  domainInfo('majalah-teknologi-dan-bisnis-indonesia.co.id', {
    score: 72,
    tranco_rank: 15400,
    registered_at: daysFromNow(-365 * 6),
    contact_emails: ['redaksi.kerjasama.iklan@majalah-teknologi-dan-bisnis-indonesia.co.id'],
  }),
  domainInfo('portal-berita-nusantara-raya.com', { score: 41, tranco_rank: 90400 }),
  domainInfo('blog-kesehatan-keluarga-sejahtera.id', { score: 18, mx_ok: false }),
];

const sentMail = (to, subject, date) => ({ folder: 'sent', from_addr: OWN, from_name: 'Tim Kemitraan', to_addrs: to, subject, date });

// A tracked thread of one sent mail; `more` overrides its fields.
function prospect(key, email, name, status, campaign, more = {}) {
  return {
    thread_key: key,
    account: OWN,
    contact_email: email,
    contact_name: name,
    status,
    campaign,
    updated_at: daysFromNow(-1),
    messages: [sentMail(email, `${SUBJECT} — ${name || email}`, daysFromNow(-12))],
    ...more,
  };
}

// A record in each of the seven columns; on the follow-up page a failed,
// a queued, a due, an upcoming and a finished follow-up; three drafts
// (failed, scheduled, plain); and one long plain mail in the inbox.
function store() {
  const replyFrom = 'hubungan.masyarakat@universitas-teknologi-nusantara.ac.id';
  return {
    accounts: [{ name: 'Tim Kemitraan', email: OWN }],
    threads: [
      prospect('th-baru', 'redaksi.kerjasama.iklan@majalah-teknologi-dan-bisnis-indonesia.co.id', 'Redaksi Majalah Teknologi dan Bisnis Indonesia', 'baru', CAMPAIGN),
      prospect('th-queue', 'pemimpin.redaksi.digital@portal-berita-nusantara-raya.com', 'Bapak Muhammad Rizky Pratama Wijayakusuma', 'terkirim', CAMPAIGN, {
        auto_followup: true,
        followups: [{ step: 1, status: 'queued', due_at: daysFromNow(2), reason: 'Digeser ke jam kirim berikutnya (Senin 08.00) karena akhir pekan.' }],
      }),
      prospect('th-failed', 'kontak.iklan.dan.kemitraan@blog-kesehatan-keluarga-sejahtera.id', 'Ibu Siti Nurhaliza Rahmawati', 'followup1', CAMPAIGN_2, {
        auto_followup: true,
        followups: [
          { step: 1, status: 'sent', due_at: daysFromNow(-5), sent_at: daysFromNow(-5) },
          { step: 2, status: 'failed', due_at: daysFromNow(-1), reason: REFUSED },
        ],
      }),
      prospect('th-fu2', 'admin.publikasi@jurnal-ekonomi-kreatif-indonesia.org', '', 'followup2', CAMPAIGN_2, {
        followups: [{ step: 2, status: 'sent', due_at: daysFromNow(-4), sent_at: daysFromNow(-4) }],
      }),
      prospect('th-dibalas', replyFrom, 'Humas Universitas Teknologi Nusantara', 'dibalas', CAMPAIGN, {
        messages: [
          sentMail(replyFrom, SUBJECT, daysFromNow(-10)),
          { folder: 'inbox', from_addr: replyFrom, from_name: 'Humas', to_addrs: OWN, subject: `Re: ${SUBJECT}`, date: daysFromNow(-9) },
        ],
      }),
      prospect('th-deal', 'tim.konten@media-gaya-hidup-perkotaan.com', 'Tim Konten Media Gaya Hidup Perkotaan', 'deal', CAMPAIGN_2, { price: 1250000 }),
      prospect('th-tolak', 'sekretariat.redaksi@harian-ekonomi-bisnis-dan-keuangan.co.id', 'Sekretariat Redaksi', 'ditolak', CAMPAIGN, {
        followups: [{ step: 1, status: 'cancelled', due_at: daysFromNow(-3), reason: 'Prospek membalas sebelum follow-up dikirim; rangkaian dihentikan otomatis.' }],
      }),
      prospect('th-due', 'redaktur.pelaksana.rubrik.teknologi@koran-digital-harian-nusantara.com', 'Redaktur Pelaksana Rubrik Teknologi', 'terkirim', CAMPAIGN, {
        followup_days: 4,
        updated_at: daysFromNow(-10),
      }),
      prospect('th-upcoming', 'pengelola.situs@komunitas-penulis-lepas-indonesia.org', 'Pengelola Situs Komunitas Penulis Lepas', 'terkirim', CAMPAIGN_2, {
        followup_days: 30,
      }),
      {
        thread_key: 'th-mail',
        account: OWN,
        messages: [
          {
            folder: 'inbox',
            from_name: 'Koordinator Kemitraan Strategis Wilayah Indonesia Timur',
            from_addr: 'koordinator.kemitraan.strategis@perusahaan-media-nasional-terpadu.co.id',
            to_addrs: `${OWN}, direktur.pemasaran@agensi-pemasaran-digital-nusantara.co.id, manajer.akun.senior@agensi-pemasaran-digital-nusantara.co.id`,
            cc_addrs: 'sekretaris.direksi@perusahaan-media-nasional-terpadu.co.id, arsip.korespondensi@perusahaan-media-nasional-terpadu.co.id',
            subject: 'Undangan rapat koordinasi rencana publikasi bersama dan pembagian rubrik untuk semester berikutnya',
            date: daysFromNow(-0.01),
            seen: false,
            body_text: 'Selamat siang,\n\nKami mengundang tim Anda untuk rapat koordinasi rencana publikasi bersama.\n\nSalam,\nKoordinator Kemitraan',
          },
        ],
      },
    ],
    drafts: [
      { account: OWN, status: 'failed', to_addrs: 'redaksi.kerjasama.iklan@majalah-teknologi-dan-bisnis-indonesia.co.id', subject: SUBJECT, last_error: REFUSED },
      {
        account: OWN,
        status: 'scheduled',
        to_addrs: `Bapak Muhammad Rizky Pratama <pemimpin.redaksi.digital@portal-berita-nusantara-raya.com>, ${'redaktur.pelaksana.rubrik.teknologi@koran-digital-harian-nusantara.com'}`,
        subject: `Tindak lanjut: ${SUBJECT}`,
        scheduled_at: daysFromNow(3),
      },
      { account: OWN, status: 'draft', to_addrs: replyFrom, subject: 'Konfirmasi jadwal terbit artikel sponsor dan tautan yang disepakati', updated_at: daysFromNow(-2) },
    ],
    domains: DOMAINS,
  };
}

// Runs fn with the store on a page of the window's default size.
async function withStore(t, fn) {
  await withApp(t, async (ctx) => {
    seedStore(ctx.tv, store());
    await serveCachedDomains(ctx.page, ctx.tv, DOMAINS);
    await ctx.page.route('**/invoke/domain_info', (r) =>
      r.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'Data domain tidak tersedia.' }) }),
    );
    await ctx.page.goto(ctx.tv.url);
    await ctx.page.waitForSelector('#account-nav [data-account]');
    return fn(ctx);
  });
}

async function openView(page, view, ready) {
  await page.click(`.sidebar [data-view="${view}"]`);
  await page.waitForSelector(ready);
}

// The sideways overflow of the page and of the view's main region, in px.
function sidewaysOverflow(page) {
  return page.evaluate(() => {
    const doc = document.scrollingElement;
    const main = document.getElementById('main');
    return { page: doc.scrollWidth - doc.clientWidth, main: main.scrollWidth - main.clientWidth };
  });
}

// Every button matching `selector` that cannot be seen and clicked where it
// is, each scrolled into view vertically only (the check must not scroll
// sideways to reach it): "text@left–right".
function unreachable(page, selector) {
  return page.evaluate((selector) => {
    const main = document.getElementById('main');
    const bad = [];
    for (const el of document.querySelectorAll(selector)) {
      let r = el.getBoundingClientRect();
      main.scrollTop += r.top + r.height / 2 - innerHeight / 2;
      r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const inside = r.width > 0 && r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight;
      if (!inside || !hit || !el.contains(hit)) bad.push(`${(el.textContent || el.title).trim()}@${Math.round(r.left)}–${Math.round(r.right)}`);
    }
    main.scrollTop = 0;
    return bad;
  }, selector);
}

const clearToasts = (page) => page.evaluate(() => document.querySelectorAll('#toast-root .toast').forEach((e) => e.remove()));

async function shoot(page, name, [w, h]) {
  await clearToasts(page);
  await saveScreenshot(page, `layout-${name}-${w}x${h}`);
}

test('the row actions of the follow-up and drafts pages lie inside the window at 1320×820 and 980×600', async (t) => {
  await withStore(t, async ({ page }) => {
    for (const size of SIZES) {
      const [w, h] = size;
      await page.setViewportSize({ width: w, height: h });

      await openView(page, 'followup', '[data-page="followup"] [data-section="history"]');
      const actions = await page.$$eval('[data-page="followup"] .row-actions button', (b) => b.map((x) => x.textContent));
      // Failed: Percakapan, Lihat / edit, Coba kirim lagi, Hentikan; due:
      // Buka, Tulis follow-up; queued: four; upcoming: Buka; history: three.
      assert.equal(actions.length, 4 + 2 + 4 + 1 + 3, actions.join(', '));
      assert.ok(actions.includes('Hentikan') && actions.includes('Kirim sekarang') && actions.includes('Coba kirim lagi'));
      assert.deepEqual(await unreachable(page, '[data-page="followup"] .row-actions button'), [], `follow-up actions at ${w}×${h}`);
      assert.deepEqual(await sidewaysOverflow(page), { page: 0, main: 0 }, `follow-up page at ${w}×${h}`);
      await shoot(page, 'followup', size);

      await openView(page, 'outbox', '[data-page="outbox"] .outbox-table');
      const titles = await page.$$eval('[data-page="outbox"] .row-actions button', (b) => b.map((x) => x.textContent || x.title));
      assert.deepEqual(titles, [
        'Buka', 'Kirim sekarang', 'Hapus draf',
        'Buka', 'Batalkan jadwal', 'Kirim sekarang', 'Hapus draf',
        'Buka', 'Kirim sekarang', 'Hapus draf',
      ]);
      assert.deepEqual(await unreachable(page, '[data-page="outbox"] .row-actions button'), [], `draft actions at ${w}×${h}`);
      assert.deepEqual(await sidewaysOverflow(page), { page: 0, main: 0 }, `drafts page at ${w}×${h}`);
      await shoot(page, 'drafts', size);
    }
  });
});

// The pipeline's headings that cannot be seen whole in the board: "label".
function hiddenHeadings(page) {
  return page.evaluate(() => {
    const board = document.getElementById('pipeline-board').getBoundingClientRect();
    return Array.from(document.querySelectorAll('#pipeline-board .col-head .pill'))
      .filter((p) => {
        const r = p.getBoundingClientRect();
        return !(r.width > 0 && r.left >= board.left && r.right <= Math.min(board.right, innerWidth) && r.bottom <= innerHeight);
      })
      .map((p) => p.textContent);
  });
}

test('the pipeline shows all seven headings at 1320×820; empty columns fold so that they fit at 980×600 too', async (t) => {
  await withStore(t, async ({ page }) => {
    await openView(page, 'pipeline', '#pipeline-board .pcard');
    const headings = () => page.$$eval('#pipeline-board .col-head .pill', (p) => p.map((x) => x.textContent));
    assert.deepEqual(await headings(), ['Baru', 'Terkirim', 'Follow-up 1', 'Follow-up 2', 'Dibalas', 'Deal / Link didapat', 'Ditolak']);
    assert.deepEqual(await hiddenHeadings(page), [], 'every column has a record');
    assert.deepEqual(await sidewaysOverflow(page), { page: 0, main: 0 });
    assert.equal(await page.$eval('#pipeline-board', (b) => b.scrollWidth - b.clientWidth), 0, 'the board itself does not scroll');
    await shoot(page, 'pipeline', SIZES[0]);

    // Three columns emptied by the filter fold; every heading still shows,
    // at the minimum size too, and the cards' columns widen.
    await page.fill('#pipeline-filter', 'apotek');
    await page.waitForFunction(() => document.querySelectorAll('#pipeline-board .col.folded').length === 3);
    assert.deepEqual(
      await page.$$eval('#pipeline-board .col.folded', (c) => c.map((x) => [x.dataset.col, x.querySelector('.col-empty').textContent])),
      [['baru', 'Kosong'], ['dibalas', 'Kosong'], ['ditolak', 'Kosong']],
    );
    for (const size of SIZES) {
      await page.setViewportSize({ width: size[0], height: size[1] });
      assert.deepEqual(await hiddenHeadings(page), [], `headings at ${size.join('×')}`);
      assert.deepEqual(await sidewaysOverflow(page), { page: 0, main: 0 });
      assert.equal(await page.$eval('#pipeline-board', (b) => b.scrollWidth - b.clientWidth), 0);
      await shoot(page, 'pipeline-filtered', size);
    }
    // At the minimum size a full board scrolls inside itself, never the page.
    await page.fill('#pipeline-filter', '');
    await page.waitForFunction(() => !document.querySelector('#pipeline-board .col.folded'));
    assert.deepEqual(await sidewaysOverflow(page), { page: 0, main: 0 });
    assert.deepEqual(await unreachable(page, '[data-page="pipeline"] .page-head button, [data-page="pipeline"] .page-head select'), []);
    await shoot(page, 'pipeline', SIZES[1]);
  });
});

// Where the lines of an element's text break: the two characters around
// each break that is not at a space ("…x|y…").
function breaksInside(page, selector) {
  return page.$eval(selector, (el) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const chars = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode())
      for (let i = 0; i < n.data.length; i++) {
        const range = document.createRange();
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        const r = range.getClientRects()[0];
        if (r) chars.push({ c: n.data[i], top: Math.round(r.top) });
      }
    const out = [];
    for (let i = 1; i < chars.length; i++)
      if (chars[i].top > chars[i - 1].top + 2 && chars[i - 1].c !== ' ' && chars[i].c !== ' ')
        out.push(`${chars[i - 1].c}|${chars[i].c}`);
    return out;
  });
}

test('no view scrolls sideways at 1320×820 and 980×600, and the reader breaks addresses only at "@", "-" or "."', async (t) => {
  await withStore(t, async ({ page }) => {
    for (const size of SIZES) {
      const [w, h] = size;
      await page.setViewportSize({ width: w, height: h });
      const where = (what) => `${what} at ${w}×${h}`;

      await openView(page, 'inbox', '#msg-list [data-msg]');
      await page.click('#msg-list [data-msg]');
      await page.waitForSelector('#reader .msg-card.open .card-to');
      assert.deepEqual(await sidewaysOverflow(page), { page: 0, main: 0 }, where('mail view'));
      assert.deepEqual(await page.$eval('#reader', (r) => r.scrollWidth - r.clientWidth), 0, where('reader'));
      for (const part of ['.card-addr', '.card-to']) {
        const breaks = await breaksInside(page, `#reader .msg-card.open ${part}`);
        const bad = breaks.filter((b) => !/^[@-]\||^.\|\.$/.test(b));
        assert.deepEqual(bad, [], where(`${part} breaks ${breaks.join(' ')}`));
        if (part === '.card-to') assert.ok(breaks.length > 0, where('the recipients break inside an address'));
      }
      await shoot(page, 'reader', size);

      for (const [view, ready] of [
        ['report', '[data-page="report"] [data-block="campaigns"] tbody tr'],
        ['templates', '[data-page="templates"] .tpl-editor'],
      ]) {
        await openView(page, view, ready);
        assert.deepEqual(await sidewaysOverflow(page), { page: 0, main: 0 }, where(view));
        assert.deepEqual(await unreachable(page, `[data-page="${view}"] button, [data-page="${view}"] select`), [], where(view));
        await shoot(page, view, size);
      }

      // The side sheet over the pipeline, with the long contact address of
      // the domain card.
      await openView(page, 'pipeline', '#pipeline-board .pcard');
      await page.click('#pipeline-board [data-col="baru"] .pcard');
      await page.waitForSelector('#modal-root .sheet [data-compose-to]');
      assert.deepEqual(await page.$eval('#modal-root .sheet-body', (b) => b.scrollWidth - b.clientWidth), 0, where('side sheet'));
      await shoot(page, 'sheet', size);
      await saveScreenshot(page, `layout-sheet-domain-card-${w}x${h}`, page.locator('#modal-root .sheet .dcard'));
      await page.keyboard.press('Escape');

      for (const [open, dialog] of [
        ['.sidebar [data-action="compose"]', 'compose'],
        ['.sidebar [data-open-settings]', 'settings'],
        ['.sidebar [data-action="add-account"]', 'account'],
      ]) {
        await page.click(open);
        await page.waitForSelector(`[data-dialog="${dialog}"]`);
        const box = await page.$eval(`[data-dialog="${dialog}"]`, (d) => {
          const r = d.getBoundingClientRect();
          const body = d.querySelector('.modal-body');
          return { left: r.left >= 0, right: r.right <= innerWidth, body: body.scrollWidth - body.clientWidth };
        });
        assert.deepEqual(box, { left: true, right: true, body: 0 }, where(dialog));
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.querySelector('#modal-root [data-dialog]'));
      }
    }
  });
});

// The sidebar's foot (the settings, the update card and the sync status)
// at the sizes of the window on common screens: 1366×768 and the minimum.
const FOOT_SIZES = [
  [1366, 768],
  [980, 600],
];

// Every part of the sidebar's foot that cannot be seen and clicked where it
// is, with nothing scrolled: "name@top–bottom".
function footOutOfView(page) {
  return page.evaluate(() => {
    const parts = {
      Pengaturan: document.querySelector('.sidebar [data-open-settings]'),
      'update card': document.querySelector('#update-slot .update-card'),
      'Install & restart': document.querySelector('#update-slot [data-install-update]'),
      'sync status': document.getElementById('sync-status'),
    };
    const bad = [];
    for (const [name, el] of Object.entries(parts)) {
      const r = el ? el.getBoundingClientRect() : null;
      const hit = r && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!r || !(r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && hit && el.contains(hit)))
        bad.push(`${name}@${r ? `${Math.round(r.top)}–${Math.round(r.bottom)}` : 'missing'}`);
    }
    return bad;
  });
}

test('the sidebar keeps its foot in view at 1366×768 and 980×600 with two accounts, one open; its folders scroll above it', async (t) => {
  const hostDir = tempDir('tv-e2e-updates-');
  const host = await startUpdateHost(hostDir);
  const other = 'redaksi.dan.kemitraan.media@portal-berita-nusantara-raya.com';
  try {
    await withApp(
      t,
      async ({ tv, page }) => {
        const ids = seedStore(tv, {
          accounts: [
            { name: 'Tim Kemitraan', email: OWN },
            { name: 'Redaksi', email: other },
          ],
          mailboxes: [
            ['INBOX', 'inbox'],
            ['Sent', 'sent'],
            ['Drafts', 'drafts'],
            ['Archive', 'archive'],
            ['Junk', 'spam'],
            ['Trash', 'trash'],
            ['Klien/Sinar Jaya Abadi', 'other'],
            ['Klien/Apotek Sehat Sentosa', 'other'],
            ['Arsip 2024', 'other'],
          ].map(([name, kind]) => ({ account: OWN, name, kind })),
          threads: [],
        });
        // A newer version on the update host: the sidebar shows its card.
        host.put(
          '/tarvelo/latest.json',
          JSON.stringify({
            version: '0.9.5',
            notes: 'Perbaikan sinkron.',
            pub_date: '2026-03-01T08:00:00Z',
            platforms: { 'linux-x86_64': { url: `https://${UPDATE_PRIMARY}/builds/tarvelo`, signature: host.key.sign(Buffer.from('x')) } },
          }),
        );
        await page.goto(tv.url);
        await page.waitForSelector('#account-nav [data-account]');
        // Neither account reaches a server.
        await page.waitForFunction(() => document.getElementById('sync-status').textContent === 'Sinkron gagal');
        await page.evaluate(async () => (await import('/update-card.js')).checkForUpdate());
        await page.waitForSelector('#update-slot .update-card');
        await page.click(`#account-nav [data-account="${ids[OWN]}"]`);
        await page.waitForFunction(() => document.querySelectorAll('#account-nav .folder-list .folder').length === 9);
        assert.equal(await page.locator('#account-nav .acc-entry').count(), 2);

        for (const size of FOOT_SIZES) {
          const [w, h] = size;
          await page.setViewportSize({ width: w, height: h });
          assert.deepEqual(await footOutOfView(page), [], `the foot at ${w}×${h}`);
          assert.equal(await page.textContent('#sync-status'), 'Sinkron gagal');
          // The last folder is reached by scrolling the navigation, and it
          // then lies above the foot, with the foot still in view.
          const last = await page.evaluate(() => {
            const nav = document.querySelector('.sidebar .nav');
            const folder = Array.from(document.querySelectorAll('#account-nav .folder')).at(-1);
            folder.scrollIntoView({ block: 'nearest' });
            const r = folder.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return {
              scrolled: nav.scrollTop > 0,
              reachable: !!hit && folder.contains(hit),
              aboveFoot: r.bottom <= document.querySelector('.sidebar-foot').getBoundingClientRect().top,
            };
          });
          assert.deepEqual(last, { scrolled: true, reachable: true, aboveFoot: true }, `the last folder at ${w}×${h}`);
          assert.deepEqual(await footOutOfView(page), [], `the foot after scrolling at ${w}×${h}`);
          await shoot(page, 'sidebar', size);
          await page.evaluate(() => {
            document.querySelector('.sidebar .nav').scrollTop = 0;
          });
        }
      },
      { extraEnv: (dir) => routeEnv(path.join(dir, 'routes'), host) },
    );
  } finally {
    await host.close();
    fs.rmSync(hostDir, { recursive: true, force: true });
  }
});
