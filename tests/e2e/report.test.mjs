// The report page over a store written straight into the database: its
// figures, tables and funnel against the back end's own `outreach_report`
// for the same filter, the filter kept and repaired, and the export through
// the save dialog into a workbook that is read back, then revealed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitForToast, saveScreenshot, eventually } from './lib/harness.mjs';
import { recorded } from './lib/mailbox.mjs';
import { seedStore, domainInfo, daysFromNow } from './lib/outreach-store.mjs';

const OWN = 'laporan@agensi-uji.test';
const sent = (to, days) => ({ folder: 'sent', from_addr: OWN, to_addrs: to, subject: `Tawaran untuk ${to}`, date: daysFromNow(days) });
const reply = (from, days) => ({ folder: 'inbox', from_addr: from, to_addrs: OWN, subject: 'Re: tawaran', date: daysFromNow(days) });

// One prospect: its address, status, campaign, days of its sent mails, the
// day of its reply (or null), and more record fields.
function prospect(key, email, status, campaign, sends, replyDay, more = {}) {
  return {
    thread_key: key,
    account: OWN,
    contact_email: email,
    contact_name: key,
    status,
    campaign,
    updated_at: daysFromNow(sends[sends.length - 1]),
    messages: [...sends.map((d) => sent(email, d)), ...(replyDay === null ? [] : [reply(email, replyDay)])],
    ...more,
  };
}

function store() {
  return {
    accounts: [{ name: 'Laporan', email: OWN }],
    threads: [
      prospect('a1', 'a1@media-satu.com', 'dibalas', 'Klien A / Q3', [-20], -19.5),
      prospect('a2', 'a2@media-dua.com', 'deal', 'Klien A / Q3', [-30, -26], -25, { price: 900000 }),
      prospect('a3', 'a3@media-tiga.com', 'deal', 'Klien A / Q3', [-40, -36, -32], -31, { price: 1100000 }),
      prospect('a4', 'a4@media-empat.com', 'terkirim', 'Klien A / Q3', [-3], null),
      prospect('a5', 'a5@media-lima.com', 'followup1', 'Klien A / Q3', [-10, -6], null),
      prospect('a6', 'a6@tidak-ada.com', 'terkirim', 'Klien A / Q3', [-8], null, { bounced_at: daysFromNow(-8) }),
      prospect('b1', 'b1@blog-satu.net', 'dibalas', 'Klien B', [-15], -14.9),
      prospect('b2', 'b2@blog-dua.net', 'ditolak', 'Klien B', [-12], -11),
      prospect('b3', 'b3@blog-tiga.net', 'terkirim', 'Klien B', [-2], null),
      prospect('b4', 'b4@blog-empat.net', 'dibalas', 'Klien B', [-9], null),
      prospect('b5', 'b5@gmail.com', 'followup2', 'Klien B', [-20, -16, -12], null),
      prospect('c1', 'c1@toko.id', 'terkirim', '', [-1], null),
      prospect('o1', 'o1@lama.org', 'deal', 'Lama', [-200], -199, { price: 500000 }),
    ],
    domains: [
      domainInfo('media-satu.com', { score: 70 }),
      domainInfo('media-dua.com', { score: 64 }),
      domainInfo('blog-satu.net', { score: 12 }),
      domainInfo('blog-dua.net', { score: 40 }),
      domainInfo('gmail.com', { free_mail: true }),
    ],
  };
}

const percent = (p) => (p === null || p === undefined ? '–' : String(p).replace('.', ',') + '%');

async function withReport(t, fn) {
  await withApp(
    t,
    async (ctx) => {
      seedStore(ctx.tv, store());
      await ctx.page.goto(ctx.tv.url);
      await ctx.page.waitForSelector('#account-nav [data-account]');
      await ctx.page.click('.sidebar [data-view="report"]');
      await ctx.page.waitForSelector('[data-page="report"] #page-body');
      return fn({ ...ctx, record: path.join(ctx.dir, 'desktop-record.jsonl') });
    },
    {
      extraEnv: (dir) => ({
        TARVELO_TEST_RECORD: path.join(dir, 'desktop-record.jsonl'),
        // Without ".xlsx": the back end appends it and answers the path it wrote.
        TARVELO_TEST_DIALOG_ANSWER: JSON.stringify(path.join(dir, 'laporan')),
      }),
    },
  );
}

// What the page shows: key figures, funnel, legend, insights and the rows of both tables.
function shown(page) {
  return page.evaluate(() => {
    const texts = (sel, root = document) => Array.from(root.querySelectorAll(sel)).map((e) => e.textContent);
    const table = (block) =>
      Array.from(document.querySelectorAll(`[data-block="${block}"] tbody tr`)).map((tr) => texts('td', tr));
    return {
      figures: Array.from(document.querySelectorAll('.kfig')).map((k) => texts('div', k)),
      funnel: Array.from(document.querySelectorAll('.funnel-row')).map((r) => [
        r.querySelector('.funnel-label').textContent,
        r.querySelector('.funnel-value').textContent,
        r.querySelector('.funnel-bar').style.width,
      ]),
      legend: texts('[data-block="sources"] .legend-item'),
      insights: texts('.insights li'),
      campaigns: table('campaigns'),
      potensi: table('potensi'),
      period: document.querySelector('#report-period').value,
      campaign: document.querySelector('#report-campaign').value,
    };
  });
}

// The page's expected words for the back end's answer `r`.
async function expected(page, r) {
  const dur = (s) => page.evaluate(async (v) => (await import('/formats.js')).formatDuration(v), s);
  const money = (v) => page.evaluate(async (x) => (await import('/formats.js')).formatMoneyShort(x), v);
  const T = r.total;
  const bt = T.by_touch;
  const R = bt[0] + bt[1] + bt[2];
  const figures = [
    ['Dihubungi', String(T.contacted), `${T.waiting} masih menunggu`],
    ['Reply rate', percent(T.reply_rate), `${T.replied} dari ${T.contacted} membalas`],
    ['Kontribusi follow-up', percent(T.followup_share), R > 0 ? `${bt[1] + bt[2]} dari ${R} balasan` : 'belum ada balasan'],
    ['Median waktu balas', await dur(T.median_reply_secs), 'dari email pertama'],
    ['Deal / link', String(T.deals), `${percent(T.deal_rate)} dari yang dihubungi`],
    ['Bounce', percent(T.bounce_rate), `${T.bounced} alamat`],
  ];
  if (T.deal_priced > 0)
    figures.push([
      'Biaya link',
      await money(T.deal_cost),
      `rata-rata ${await money(Math.round(T.deal_cost / T.deal_priced))} per link · ${T.deal_priced} deal`,
    ]);
  const share = (n) => percent(Math.round((n * 1000) / T.contacted) / 10);
  const row = async (g) => [
    g.label,
    String(g.contacted),
    String(g.replied),
    percent(g.reply_rate),
    `${g.by_touch[0]} / ${g.by_touch[1]} / ${g.by_touch[2]}` + (g.by_touch[3] > 0 ? ` (+${g.by_touch[3]} manual)` : ''),
    percent(g.followup_share),
    await dur(g.median_reply_secs),
    `${g.deals} ${percent(g.deal_rate)}`,
    `${g.bounced} ${percent(g.bounce_rate)}`,
    String(g.waiting),
  ];
  const all = bt.reduce((a, b) => a + b, 0);
  const labels = ['Email pertama', 'Follow-up 1', 'Follow-up 2+', 'Tidak diketahui'];
  return {
    figures,
    funnel: [
      ['Dihubungi', String(T.contacted)],
      ['Dibalas', `${T.replied} · ${share(T.replied)}`],
      ['Deal / link didapat', `${T.deals} · ${share(T.deals)}`],
    ],
    legend: bt.flatMap((n, i) => (n > 0 ? [`${labels[i]} ${n} (${Math.round((n * 100) / all)}%)`] : [])),
    campaigns: await Promise.all(r.campaigns.map(row)),
    potensi: await Promise.all(r.potensi.map(row)),
  };
}

async function assertMatchesBackEnd(page, tv, since, campaign) {
  const r = (await tv.invoke('outreach_report', { since, campaign })).ok;
  assert.ok(r.total.contacted > 0);
  const got = await shown(page);
  const want = await expected(page, r);
  assert.deepEqual(got.figures, want.figures);
  assert.deepEqual(got.funnel.map(([l, v]) => [l, v]), want.funnel);
  assert.deepEqual(got.legend, want.legend);
  assert.deepEqual(got.campaigns, want.campaigns);
  assert.deepEqual(got.potensi, want.potensi);
  return { r, got };
}

const readWorkbook = (file) => {
  const script =
    'import json,sys,openpyxl\n' +
    'wb=openpyxl.load_workbook(sys.argv[1])\n' +
    'p=wb["Prospek"]\n' +
    'print(json.dumps({"sheets":wb.sheetnames,"a1":wb["Ringkasan"]["A1"].value,"a2":wb["Ringkasan"]["A2"].value,' +
    '"emails":[r[1] for r in p.iter_rows(min_row=2,values_only=True) if r[1]]}))\n';
  const r = spawnSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`cannot read the workbook: ${r.stderr}`);
  return JSON.parse(r.stdout);
};

test('report figures equal the back end, filters are kept and repaired, export writes and reveals a workbook', async (t) => {
  await withReport(t, async ({ page, tv, dir, record }) => {
    await page.waitForSelector('.kfig');
    const day = 86400;
    // Default: the last 90 days, all campaigns.
    const first = await assertMatchesBackEnd(page, tv, Math.floor(Date.now() / 1000) - 90 * day, null);
    assert.equal(first.got.period, '90');
    assert.equal(first.got.campaign, '');
    assert.equal(first.r.total.contacted, 12, 'the old prospect is outside the period');
    const T = first.r.total;
    assert.equal(first.got.insights[0], `Sampel masih kecil (12 prospek) — anggap angka ini arah, belum kesimpulan.`);
    assert.ok(
      first.got.insights.includes(
        `Follow-up menyumbang ${percent(T.followup_share)} balasan. Tanpa follow-up, reply rate diperkirakan hanya ${percent(
          T.reply_rate_without_fu,
        )}, bukan ${percent(T.reply_rate)}.`,
      ),
      first.got.insights.join('\n'),
    );
    assert.deepEqual(
      await page.$$eval('#report-campaign option', (o) => o.map((x) => x.textContent)),
      ['Semua kampanye', ...first.r.campaign_names],
    );
    assert.match(
      await page.getAttribute('.report-foot a[data-ext]', 'href'),
      /^https:\/\/quenmark\.com\/\?utm_source=tarvelo&utm_medium=app&utm_campaign=laporan$/,
    );
    // Nothing of the page comes from outside: no remote resource, no chart library.
    assert.equal(await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => !e.name.startsWith(location.origin)).length), 0);
    await page.evaluate(() => document.querySelectorAll('#toast-root .toast').forEach((e) => e.remove()));
    await saveScreenshot(page, 'report-page');

    // All time, then one campaign; the choice is stored.
    await page.selectOption('#report-period', 'all');
    await page.waitForFunction(() => document.querySelector('.kfig .kfig-value')?.textContent === '13');
    await assertMatchesBackEnd(page, tv, null, null);
    await page.selectOption('#report-campaign', 'Klien B');
    await page.waitForFunction(() => document.querySelector('.kfig .kfig-value')?.textContent === '5');
    await assertMatchesBackEnd(page, tv, null, 'Klien B');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tv-report-filter'))), { period: 'all', campaign: 'Klien B' });

    // Export: the save dialog proposes the campaign's file name; the
    // workbook is written where it points and read back; the toast reveals it.
    await page.click('[data-action="export-report"]');
    const done = await waitForToast(page, 'Laporan tersimpan.', 30000);
    const dialog = recorded(record).find((l) => l.op === 'save_dialog');
    const today = new Date().toISOString().slice(0, 10);
    assert.deepEqual(dialog, {
      op: 'save_dialog',
      defaultPath: `laporan-outreach-klien-b-${today}.xlsx`,
      filters: [{ name: 'Excel', extensions: ['xlsx'] }],
      title: 'Simpan laporan',
    });
    const file = path.join(dir, 'laporan.xlsx');
    assert.ok(fs.existsSync(file), 'the workbook is written');
    const book = readWorkbook(file);
    assert.deepEqual(book.sheets, ['Ringkasan', 'Prospek']);
    assert.equal(book.a1, 'Laporan outreach — Tarvelo');
    assert.equal(book.a2, 'Periode: Semua waktu · Kampanye: Klien B');
    assert.deepEqual(book.emails.sort(), ['b1@blog-satu.net', 'b2@blog-dua.net', 'b3@blog-tiga.net', 'b4@blog-empat.net', 'b5@gmail.com']);
    await (await done.$('.toast-action')).click();
    await eventually(() => recorded(record).some((l) => l.op === 'reveal_file' && l.path === file), 'the workbook is revealed', 10000);

    // A stored campaign that no longer exists falls back to all campaigns before drawing.
    await page.evaluate(() => localStorage.setItem('tv-report-filter', JSON.stringify({ period: '30', campaign: 'Sudah dihapus' })));
    await page.click('.sidebar [data-view="pipeline"]');
    await page.click('.sidebar [data-view="report"]');
    await page.waitForSelector('.kfig');
    const repaired = await shown(page);
    assert.deepEqual([repaired.period, repaired.campaign], ['30', '']);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tv-report-filter'))), { period: '30', campaign: '' });
    // Unreadable or unknown filters give the defaults.
    await page.evaluate(() => localStorage.setItem('tv-report-filter', '{"period":"7"'));
    assert.deepEqual(await page.evaluate(async () => (await import('/view-report.js')).readFilter()), { period: '90', campaign: '' });

    // File names and the smallest funnel bar.
    assert.deepEqual(
      await page.evaluate(async () => {
        const m = await import('/view-report.js');
        const d = new Date('2025-03-04T23:30:00Z');
        return [m.exportFileName('Klien A / Q3', d), m.exportFileName('', d), m.funnelWidth(1, 1000), m.funnelWidth(0, 1000), m.funnelWidth(5, 10)];
      }),
      ['laporan-outreach-klien-a-q3-2025-03-04.xlsx', 'laporan-outreach-2025-03-04.xlsx', 1.5, 0, 50],
    );
  });
});

test('a report without contacted prospects says so', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    seedStore(tv, { accounts: [{ name: 'Kosong', email: OWN }], threads: [] });
    await page.goto(tv.url);
    await page.waitForSelector('#account-nav [data-account]');
    await page.click('.sidebar [data-view="report"]');
    await page.waitForSelector('[data-page="report"] .empty');
    assert.equal(await page.textContent('[data-page="report"] .empty h2'), 'Belum ada data');
    assert.equal(
      await page.textContent('[data-page="report"] .empty p'),
      'Laporan dihitung dari prospek yang dilacak dan sudah dikirimi email pada periode ini.',
    );
  });
});
