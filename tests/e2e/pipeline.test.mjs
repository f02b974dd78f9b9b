// The pipeline board and the follow-up page over a store written straight
// into the database (no mail server: the accounts have no password, so the
// background synchronisation only fails quietly into toasts): columns and
// cards, sorting and filtering across a reload, the side sheet editing a
// record and what its price field takes, the badges after a reply opened
// there, badge colours, the follow-up sections and editor with send now and
// stop, and a board of 5,000 threads drawn in slices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { withApp, waitForToast, toastTexts, saveScreenshot, eventually, recordCompose } from './lib/harness.mjs';
import { seedStore, domainInfo, serveCachedDomains, daysFromNow } from './lib/outreach-store.mjs';

const OWN = 'sales@agensi-uji.test';

const DOMAINS = [
  domainInfo('majalah.co.id', {
    score: 72,
    tranco_rank: 15400,
    registered_at: daysFromNow(-365 * 6.2),
    last_post_at: daysFromNow(-10),
    guest_url: 'https://majalah.co.id/kerja-sama',
    score_parts: ['Popularitas +30', 'Umur +20'],
  }),
  domainInfo('portal.com', { score: 40, tranco_rank: 900 }),
  domainInfo('blogku.id', { score: 20, tranco_rank: 500, mx_ok: false }),
  domainInfo('gmail.com', { free_mail: true, reachable: false, site_url: '' }),
];

const sent = (to, subject, date) => ({ folder: 'sent', from_addr: OWN, from_name: 'Sales', to_addrs: to, subject, date });
const inbound = (from, subject, date) => ({ folder: 'inbox', from_addr: from, to_addrs: OWN, subject, date });

// Seven threads that cover every kind of card.
function store() {
  return {
    accounts: [{ name: 'Sales', email: OWN }],
    threads: [
      {
        thread_key: 'th-budi',
        account: OWN,
        contact_email: 'budi@majalah.co.id',
        contact_name: 'Budi',
        status: 'terkirim',
        campaign: 'Klien A',
        price: 850000,
        auto_followup: true,
        updated_at: daysFromNow(-1),
        messages: [sent('budi@majalah.co.id', 'Tawaran artikel', daysFromNow(-2))],
        followups: [{ step: 1, status: 'queued', due_at: daysFromNow(2) }],
      },
      {
        thread_key: 'th-sari',
        account: OWN,
        contact_email: 'sari@gmail.com',
        contact_name: 'Sari',
        status: 'dibalas',
        campaign: 'Klien B',
        updated_at: daysFromNow(-0.5),
        messages: [sent('sari@gmail.com', 'Kolaborasi konten', daysFromNow(-5)), inbound('sari@gmail.com', 'Re: Kolaborasi konten', daysFromNow(-4))],
      },
      {
        thread_key: 'th-rina',
        account: OWN,
        contact_email: 'rina@portal.com',
        contact_name: 'Rina',
        status: 'followup1',
        campaign: 'Klien A',
        auto_followup: true,
        updated_at: daysFromNow(-3),
        messages: [sent('rina@portal.com', 'Guest post portal', daysFromNow(-9)), sent('rina@portal.com', 'Re: Guest post portal', daysFromNow(-5))],
        followups: [
          { step: 1, status: 'sent', due_at: daysFromNow(-5), sent_at: daysFromNow(-5) },
          { step: 2, status: 'failed', due_at: daysFromNow(-1), reason: 'Server SMTP menolak: 550 kotak penuh' },
        ],
      },
      {
        thread_key: 'th-dodi',
        account: OWN,
        contact_email: 'dodi@lama.net',
        status: 'terkirim',
        campaign: 'Klien B',
        followup_days: 4,
        updated_at: daysFromNow(-10),
        messages: [sent('dodi@lama.net', 'Penawaran backlink', daysFromNow(-10))],
      },
      {
        thread_key: 'th-eko',
        account: OWN,
        contact_email: 'eko@mental.org',
        contact_name: 'Eko',
        status: 'terkirim',
        campaign: 'Klien C',
        followup_days: 7,
        updated_at: daysFromNow(-2),
        messages: [sent('eko@mental.org', 'Artikel tamu', daysFromNow(-2))],
      },
      {
        thread_key: 'th-fani',
        account: OWN,
        contact_email: 'fani@hilang.co',
        contact_name: 'Fani',
        status: 'terkirim',
        campaign: 'Klien C',
        bounced_at: daysFromNow(-6),
        updated_at: daysFromNow(-6),
        messages: [sent('fani@hilang.co', 'Halo Fani', daysFromNow(-7))],
      },
      {
        thread_key: 'th-andi',
        account: OWN,
        contact_email: 'andi@blogku.id',
        contact_name: 'Andi',
        status: 'terkirim',
        campaign: 'Klien A',
        price: 1250000,
        updated_at: daysFromNow(-4),
        messages: [sent('andi@blogku.id', 'Link di blogku', daysFromNow(-20)), inbound('andi@blogku.id', 'Re: Link di blogku', daysFromNow(-19))],
      },
    ],
    domains: DOMAINS,
    settings: {
      'auth:{account}': JSON.stringify({
        email: OWN,
        domain: 'agensi-uji.test',
        free_mail: false,
        provider: '',
        checked_at: daysFromNow(-1),
        spf: { status: 'bad', record: null, summary: 'Tidak ada SPF', fix: 'Tambahkan SPF' },
        dkim: { status: 'unknown', record: null, summary: '', fix: null },
        dmarc: { status: 'bad', record: null, summary: 'Tidak ada DMARC', fix: 'Tambahkan DMARC' },
        overall: 'bad',
        error: null,
      }),
    },
  };
}

// Runs fn with the seeded store and the page on view `view`.
async function withStore(t, view, fn, opts = {}) {
  await withApp(
    t,
    async (ctx) => {
      seedStore(ctx.tv, opts.store || store());
      await serveCachedDomains(ctx.page, ctx.tv, opts.domains || DOMAINS);
      // No analysis of a domain in these tests: the page meets the failure
      // answer it must live with, whatever the back end can do.
      await ctx.page.route('**/invoke/domain_info', (r) =>
        r.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'Data domain tidak tersedia.' }) }),
      );
      if (opts.route) await opts.route(ctx.page);
      ctx.page.on('dialog', (d) => d.accept());
      await ctx.page.goto(ctx.tv.url);
      await ctx.page.waitForSelector('#account-nav [data-account]');
      await ctx.page.click(`.sidebar [data-view="${view}"]`);
      return fn({ ...ctx, record: path.join(ctx.dir, 'desktop-record.jsonl') });
    },
    { extraEnv: (dir) => ({ TARVELO_TEST_RECORD: path.join(dir, 'desktop-record.jsonl') }) },
  );
}

const clearToasts = (page) => page.evaluate(() => document.querySelectorAll('#toast-root .toast').forEach((e) => e.remove()));

// What a column shows: its heading, count and the names on its cards, top down.
async function board(page) {
  return page.$$eval('#pipeline-board .col', (cols) =>
    cols.map((c) => ({
      status: c.dataset.col,
      head: c.querySelector('.col-head .pill').textContent,
      count: Number(c.querySelector('.col-count').textContent),
      cards: Array.from(c.querySelectorAll('.pcard .pcard-name')).map((e) => e.textContent),
      empty: c.querySelector('.col-empty')?.textContent || '',
    })),
  );
}

const card = (page, name) => page.locator('#pipeline-board .pcard', { has: page.locator('.pcard-name', { hasText: name }) });

test('pipeline: columns and cards from the store, sort and filter kept across a reload, badge colours', async (t) => {
  await withStore(t, 'pipeline', async ({ page }) => {
    await page.waitForSelector('#pipeline-board .pcard');
    // The ratings come in after the first drawing.
    await page.waitForFunction(() => document.querySelector('#pipeline-board .potential.p-high'));
    const cols = await board(page);
    assert.deepEqual(
      cols.map((c) => [c.status, c.head, c.count]),
      [
        ['baru', 'Baru', 0],
        ['terkirim', 'Terkirim', 5],
        ['followup1', 'Follow-up 1', 1],
        ['followup2', 'Follow-up 2', 0],
        ['dibalas', 'Dibalas', 1],
        ['deal', 'Deal / Link didapat', 0],
        ['ditolak', 'Ditolak', 0],
      ],
    );
    assert.equal(cols[0].empty, 'Kosong');
    // "Terbaru diperbarui": newest change first.
    assert.deepEqual(cols[1].cards, ['Budi', 'Eko', 'Andi', 'Fani', 'dodi@lama.net']);

    const budi = card(page, 'Budi');
    assert.equal(await budi.locator('.pcard-subject').textContent(), 'Tawaran artikel');
    assert.equal(await budi.locator('.potential').textContent(), '72');
    assert.equal(await budi.locator('.potential').getAttribute('title'), 'Potensi 72/100\nPopularitas +30\nUmur +20');
    assert.equal(await budi.locator('.pcard-domain').textContent(), 'Top 15rb · 6 th · aktif · kolaborasi ✓');
    assert.deepEqual(await budi.locator('.pcard-foot > *').allTextContents(), [
      'Klien A',
      'Rp 850 rb',
      `Auto FU1 · ${await page.evaluate((t) => new Date(t * 1000).toLocaleString('id-ID', { weekday: 'short', day: 'numeric', month: 'short' }), daysFromNow(2))}`,
    ]);
    assert.equal(await card(page, 'Rina').locator('.pill.fu-failed').textContent(), 'FU2 gagal');
    assert.equal(await card(page, 'Fani').locator('.pill.bounce').getAttribute('title'), 'Alamat tidak menerima email');
    assert.equal(await card(page, 'dodi@lama.net').locator('.pcard-due').textContent(), 'Follow-up sekarang');
    assert.equal(await card(page, 'Eko').locator('.pcard-due').textContent(), 'Follow-up 5 hari lagi');
    assert.equal(await card(page, 'Sari').locator('.potential').textContent(), '–');
    assert.equal(await card(page, 'Andi').locator('.pcard-domain').textContent(), '#500 · MX ✗');

    // Badge colours: the potential bands and the sidebar's follow-up badge
    // (one manual follow-up due and one failed: the accent colour).
    const colours = await page.evaluate(() => {
      const bg = (sel) => getComputedStyle(document.querySelector(sel)).backgroundColor;
      return {
        high: bg('.pcard .potential.p-high'),
        mid: bg('.pcard .potential.p-mid'),
        low: bg('.pcard .potential.p-low'),
        free: bg('.pcard .potential.p-free'),
        bounce: bg('.pcard .pill.bounce'),
        followup: bg('#badge-followup'),
      };
    });
    assert.deepEqual(colours, {
      high: 'rgb(227, 244, 234)',
      mid: 'rgb(255, 244, 236)',
      low: 'rgb(238, 240, 244)',
      free: 'rgb(238, 240, 244)',
      bounce: 'rgb(251, 228, 226)',
      followup: 'rgb(242, 107, 29)',
    });
    assert.equal(await page.textContent('#badge-followup'), '2');
    assert.equal(await page.getAttribute('#badge-followup', 'title'), '1 perlu follow-up manual, 1 follow-up otomatis gagal');

    // "Potensi tertinggi": by score, then the unrated newest first.
    await page.selectOption('#pipeline-sort', 'potensi');
    assert.deepEqual((await board(page))[1].cards, ['Budi', 'Andi', 'Eko', 'Fani', 'dodi@lama.net']);
    // "Paling populer": by rank, the unranked after every ranked one.
    await page.selectOption('#pipeline-sort', 'populer');
    assert.deepEqual((await board(page))[1].cards, ['Andi', 'Budi', 'Eko', 'Fani', 'dodi@lama.net']);
    await page.selectOption('#pipeline-sort', 'potensi');

    // The filter looks at campaign, address, name and subject, without regard to case.
    await page.fill('#pipeline-filter', 'klien a');
    assert.deepEqual((await board(page)).flatMap((c) => c.cards), ['Budi', 'Andi', 'Rina']);
    await page.fill('#pipeline-filter', 'MAJALAH');
    assert.deepEqual((await board(page)).flatMap((c) => c.cards), ['Budi']);
    await page.fill('#pipeline-filter', 'klien');
    await clearToasts(page);
    await saveScreenshot(page, 'pipeline-board');

    // A reload of the page keeps the sort and the filter.
    await page.reload();
    await page.waitForSelector('#account-nav [data-account]');
    await page.click('.sidebar [data-view="pipeline"]');
    await page.waitForSelector('#pipeline-board .pcard');
    assert.equal(await page.inputValue('#pipeline-sort'), 'potensi');
    assert.equal(await page.inputValue('#pipeline-filter'), 'klien');
    assert.equal(await page.evaluate(() => localStorage.getItem('tv-pipeline-sort')), 'potensi');
    await page.waitForFunction(() => document.querySelector('#pipeline-board .potential.p-high'));
    const after = await board(page);
    assert.deepEqual(after[1].cards, ['Budi', 'Andi', 'Eko', 'Fani', 'dodi@lama.net']);
  });
});

test('the side sheet of a card edits its outreach record', async (t) => {
  await withStore(t, 'pipeline', async ({ page, tv }) => {
    await card(page, 'Budi').click();
    await page.waitForSelector('#modal-root .sheet .outreach-bar[data-thread="th-budi"]');
    assert.equal(await page.textContent('#modal-root .sheet .reader-subject'), 'Tawaran artikel');
    const bar = '#modal-root .sheet .outreach-bar';
    await page.selectOption(`${bar} [name="status"]`, 'deal');
    await page.fill(`${bar} [name="campaign"]`, 'Klien Z');
    await page.fill(`${bar} [name="price"]`, '1.500.000');
    await page.fill(`${bar} [name="notes"]`, 'Link dofollow di artikel utama');
    await page.click(`${bar} [data-action="save-outreach"]`);
    await waitForToast(page, 'Prospek disimpan.');
    // The sheet closes and the board shows the record in its new column.
    await page.waitForFunction(() => !document.querySelector('#modal-root .sheet'));
    await eventually(async () => (await board(page))[5].cards.includes('Budi'), 'Budi in the deal column');
    assert.equal(await card(page, 'Budi').locator('.chip.price').textContent(), 'Rp 1,5 jt');
    const rec = (await tv.invoke('list_outreach')).ok.find((r) => r.thread_key === 'th-budi');
    assert.deepEqual(
      [rec.status, rec.campaign, rec.price, rec.notes],
      ['deal', 'Klien Z', 1500000, 'Link dofollow di artikel utama'],
    );
  });
});

// The price field, in the side sheet as in the reader: a whole number of
// Rupiah written the usual ways is stored as that amount; anything else is
// refused at the field, and nothing of the form is saved.
const PRICE_HINT = 'Tulis angka lengkap tanpa desimal, mis. 1.500.000 atau Rp 850.000.';

test('the price field: the usual ways of writing rupiah are stored as their amount, anything else is refused and saves nothing', async (t) => {
  await withStore(t, 'pipeline', async ({ page, tv }) => {
    const bar = '#modal-root .sheet .outreach-bar';
    const stored = async () => {
      const r = (await tv.invoke('list_outreach')).ok.find((x) => x.thread_key === 'th-budi');
      return { price: r.price, campaign: r.campaign };
    };
    const saves = [];
    page.on('request', (r) => {
      if (/\/invoke\/(save_outreach|set_outreach_price)$/.test(r.url())) saves.push(r.url());
    });
    const openBudi = async () => {
      await card(page, 'Budi').click();
      await page.waitForSelector(`${bar}[data-thread="th-budi"]`);
    };
    // The line at the price field ('' when there is none).
    const fieldLine = () => page.evaluate((b) => document.querySelector(`${b} .field-error`)?.textContent ?? '', bar);

    // Refused before anything is sent; the other fields changed with it stay unsaved.
    await openBudi();
    for (const text of ['2jt', '1,5jt', 'abc', 'Rp 850.000,00', '850.000,5', '85.00', '1.5', '8.50.000', '1.500,000', 'Rp', '-850000']) {
      await page.fill(`${bar} [name="campaign"]`, `Klien ${text}`);
      await page.fill(`${bar} [name="price"]`, text);
      assert.equal(await fieldLine(), '', `no line before saving "${text}"`);
      await page.click(`${bar} [data-action="save-outreach"]`);
      // The line, or the sheet closed by a save.
      await page.waitForFunction((b) => !document.querySelector(b) || document.querySelector(`${b} .field-error`)?.textContent, bar);
      assert.deepEqual(saves, [], `nothing sent for "${text}"`);
      assert.deepEqual(await stored(), { price: 850000, campaign: 'Klien A' }, text);
      assert.ok(!(await toastTexts(page)).includes('Prospek disimpan.'), `no "saved" for "${text}"`);
      assert.equal(await fieldLine(), PRICE_HINT, text);
      assert.equal(await page.getAttribute(`${bar} [name="price"]`, 'aria-invalid'), 'true', text);
      // Writing in the field again takes the line away.
      await page.type(`${bar} [name="price"]`, '0');
      assert.equal(await fieldLine(), '');
      assert.equal(await page.getAttribute(`${bar} [name="price"]`, 'aria-invalid'), null);
    }

    // A whole number beyond what the back end takes: its refusal, and
    // still nothing of the form saved.
    await page.fill(`${bar} [name="campaign"]`, 'Klien Z');
    await page.fill(`${bar} [name="price"]`, 'Rp 99.999.999.999');
    await page.click(`${bar} [data-action="save-outreach"]`);
    await waitForToast(page, 'Harga tidak valid.');
    assert.deepEqual(await stored(), { price: 850000, campaign: 'Klien A' });
    await page.keyboard.press('Escape');

    // Accepted: each stored as its amount, and shown again in the house style.
    const accepted = [
      ['1200000', 1200000, '1.200.000'],
      ['850.000', 850000, '850.000'],
      ['Rp 2.500.000', 2500000, '2.500.000'],
      ['975,000', 975000, '975.000'],
      ['  rp1.750.000 ', 1750000, '1.750.000'],
      ['Rp. 10.000.000.000', 10000000000, '10.000.000.000'],
      ['0', 0, '0'],
      ['', null, ''],
    ];
    for (const [text, amount, shown] of accepted) {
      await openBudi();
      await page.fill(`${bar} [name="campaign"]`, `Klien ${amount}`);
      await page.fill(`${bar} [name="price"]`, text);
      await page.click(`${bar} [data-action="save-outreach"]`);
      await page.waitForFunction(() => !document.querySelector('#modal-root .sheet'));
      await eventually(async () => (await stored()).price === amount, `"${text}" stored as ${amount}`);
      assert.deepEqual(await stored(), { price: amount, campaign: `Klien ${amount}` }, text);
      await openBudi();
      assert.equal(await page.inputValue(`${bar} [name="price"]`), shown, text);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('#modal-root .sheet'));
    }
  });
});

// Opening marks an unread reply read; the badges follow at once even when
// the mail list shown before holds no row of it (here the sent mail).
test('a reply opened from the pipeline, its row in no list, brings the badges down at once', async (t) => {
  const s = store();
  s.threads.find((x) => x.thread_key === 'th-sari').messages[1].seen = false;
  await withStore(
    t,
    'sent',
    async ({ page, tv }) => {
      await page.waitForSelector('#msg-list .msg-item');
      // The first synchronisation (which fails without a server) is over:
      // its refresh of the counts cannot stand in for the opening's.
      await page.waitForFunction(() => document.getElementById('sync-status').textContent === 'Sinkron gagal');
      assert.equal(await page.textContent('#badge-inbox'), '1');
      const listed = await page.$$eval('#msg-list .msg-item .msg-subject', (e) => e.map((x) => x.textContent));
      assert.ok(listed.includes('Kolaborasi konten') && !listed.includes('Re: Kolaborasi konten'), 'the reply is not in the list');
      await page.click('.sidebar [data-view="pipeline"]');
      await card(page, 'Sari').click();
      await page.waitForSelector('#modal-root .sheet .outreach-bar[data-thread="th-sari"]');
      // Well within the minute of the badges' own timer.
      await page.waitForFunction(() => document.getElementById('badge-inbox').textContent === '', null, { timeout: 5000 });
      assert.equal((await tv.invoke('counts')).ok.inbox_unread, 0);
    },
    { store: s },
  );
});

test('follow-up page: sections, sender warning, editor, send now and stop', async (t) => {
  await withStore(
    t,
    'followup',
    async ({ page, tv }) => {
      await page.waitForSelector('[data-page="followup"] .fu-section');
      const sections = await page.$$eval('[data-page="followup"] .fu-section', (s) =>
        s.map((e) => [e.dataset.section, e.querySelector('h2').textContent]),
      );
      assert.deepEqual(sections, [
        ['failed', 'Follow-up otomatis gagal 1'],
        ['due', 'Perlu follow-up manual 1'],
        ['queue', 'Antrean follow-up otomatis 1'],
        ['upcoming', 'Pengingat manual berikutnya'],
        ['history', 'Riwayat 14 hari'],
      ]);
      assert.equal(
        await page.textContent('.sender-warning'),
        'Domain pengirim agensi-uji.test punya masalah SPF/DKIM/DMARC — follow-up berisiko masuk spam. Lihat perbaikan',
      );
      assert.match(await page.textContent('#fu-hint'), /^Otomatis: FU1 \+3 hari, FU2 \+4 hari setelahnya · jam 08\.00–17\.00 Senin–Jumat\. Dikirim dari komputer ini/);
      assert.equal(await page.textContent('[data-table="failed"] .fu-problem'), 'Server SMTP menolak: 550 kotak penuh');
      assert.equal(await page.textContent('[data-table="due"] tr[data-thread="th-dodi"] td.due'), '6 hari lalu');
      assert.equal(await page.textContent('[data-table="upcoming"] tr[data-thread="th-eko"] td:nth-child(6)'), '5 hari lagi');
      assert.deepEqual(
        await page.$$eval('[data-table="history"] tbody tr .fu-result .pill', (e) => e.map((x) => x.textContent)),
        ['Terkirim'],
      );
      await page.waitForFunction(() => document.querySelector('[data-table="queue"] .potential.p-high'));
      await clearToasts(page);
      await saveScreenshot(page, 'followup-page');

      const [queued] = (await tv.invoke('list_followups')).ok.filter((f) => f.status === 'queued');
      const [failed] = (await tv.invoke('list_followups')).ok.filter((f) => f.status === 'failed');

      // The editor of the failed follow-up, due in the past, proposes now + 5 minutes.
      await page.click(`[data-fu-edit="${failed.id}"]`);
      await page.waitForSelector('[data-dialog="fu-editor"]');
      assert.equal(await page.textContent('[data-dialog="fu-editor"] h2'), 'Follow-up 2 · Rina');
      assert.equal(await page.textContent('[data-dialog="fu-editor"] .fue-reason'), 'Server SMTP menolak: 550 kotak penuh');
      const proposed = await page.evaluate(() => new Date(document.querySelector('[data-dialog="fu-editor"] [name="due"]').value).getTime() / 1000);
      assert.ok(Math.abs(proposed - (Date.now() / 1000 + 300)) < 120, `proposed ${proposed}`);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('[data-dialog="fu-editor"]'));

      // The queued one: a past time is refused with the back end's words, the editor stays.
      await page.click(`[data-fu-edit="${queued.id}"]`);
      await page.waitForSelector('[data-dialog="fu-editor"]');
      const detail = (await tv.invoke('get_followup', { id: queued.id })).ok;
      const ed = '[data-dialog="fu-editor"]';
      assert.equal(await page.inputValue(`${ed} [name="to"]`), 'budi@majalah.co.id');
      assert.equal(await page.inputValue(`${ed} [name="subject"]`), detail.subject);
      assert.equal(await page.inputValue(`${ed} [name="body"]`), detail.own_text);
      assert.match(await page.textContent(`${ed} .hint`), /Mengikuti template follow-up; edit di sini untuk prospek ini saja\.$/);
      assert.equal(await page.locator(`${ed} [data-fue="template"]`).count(), 0);
      const local = (secs) =>
        page.evaluate((s) => {
          const d = new Date(s * 1000);
          const p = (n) => String(n).padStart(2, '0');
          return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
        }, secs);
      await page.fill(`${ed} [name="due"]`, await local(daysFromNow(-1)));
      await page.click(`${ed} [data-fue="save"]`);
      await page.waitForFunction(() => document.querySelector('#fue-error')?.textContent);
      assert.equal(
        await page.textContent('#fue-error'),
        'Waktu kirim sudah lewat. Pilih waktu di masa depan atau pakai Kirim sekarang.',
      );
      // A body of white space only is refused before the back end is asked.
      await page.fill(`${ed} [name="body"]`, '   \n ');
      const later = daysFromNow(3);
      await page.fill(`${ed} [name="due"]`, await local(later));
      await page.click(`${ed} [data-fue="save"]`);
      await page.waitForFunction(() => document.querySelector('#fue-error')?.textContent === 'Isi follow-up kosong.');
      // Unchanged text goes back as the template (empty subject and body).
      await page.fill(`${ed} [name="body"]`, detail.own_text + '\n');
      await page.click(`${ed} [data-fue="save"]`);
      await waitForToast(page, 'Follow-up disimpan.');
      await page.waitForFunction(() => !document.querySelector('[data-dialog="fu-editor"]'));
      let now = (await tv.invoke('get_followup', { id: queued.id })).ok;
      assert.deepEqual([now.row.subject, now.row.body, now.custom], ['', '', false]);
      // The chosen minute, or the start of the sending window after it.
      assert.ok(now.row.due_at >= Math.floor(later / 60) * 60 && now.row.due_at < later + 4 * 86400, `due ${now.row.due_at}`);

      // Own text is kept, and "Kembali ke template" drops it again.
      await page.click(`[data-fu-edit="${queued.id}"]`);
      await page.waitForSelector(ed);
      await page.fill(`${ed} [name="body"]`, 'Halo Budi, sekadar mengingatkan tawaran kemarin.');
      await page.click(`${ed} [data-fue="save"]`);
      await waitForToast(page, 'Follow-up disimpan.');
      now = (await tv.invoke('get_followup', { id: queued.id })).ok;
      assert.deepEqual([now.row.body, now.custom], ['Halo Budi, sekadar mengingatkan tawaran kemarin.', true]);
      await page.waitForSelector(`[data-table="queue"] tr[data-fu="${queued.id}"] >> text=teks diedit`);
      await page.click(`[data-fu-edit="${queued.id}"]`);
      await page.waitForSelector(`${ed} [data-fue="template"]`);
      assert.match(await page.textContent(`${ed} .hint`), /Teks ini sudah diedit khusus untuk prospek ini\.$/);
      await page.click(`${ed} [data-fue="template"]`);
      await waitForToast(page, 'Kembali memakai template.');
      now = (await tv.invoke('get_followup', { id: queued.id })).ok;
      assert.deepEqual([now.row.body, now.custom], ['', false]);

      // Send now: queued at once for the worker, shown as "Segera".
      await page.click(`[data-fu-now="${queued.id}"]`);
      await waitForToast(page, 'Follow-up masuk antrean kirim sekarang (setelah cek balasan, ±20 detik).');
      now = (await tv.invoke('get_followup', { id: queued.id })).ok;
      assert.deepEqual([now.row.status, now.row.force_now], ['queued', true]);
      await page.waitForSelector(`[data-table="queue"] tr[data-fu="${queued.id}"] .fu-when >> text=Segera`);

      // Stop (after the question): the thread's follow-ups end and automatic follow-up is off.
      await page.click(`[data-fu-stop="${failed.id}"]`);
      await waitForToast(page, 'Follow-up otomatis dihentikan untuk prospek ini.');
      now = (await tv.invoke('get_followup', { id: failed.id })).ok;
      assert.deepEqual([now.row.status, now.row.reason], ['cancelled', 'Dihentikan manual.']);
      const rina = (await tv.invoke('list_outreach')).ok.find((r) => r.thread_key === 'th-rina');
      assert.equal(rina.auto_followup, false);
      await page.waitForFunction(() => !document.querySelector('[data-section="failed"]'));
      assert.deepEqual(
        await page.$$eval('[data-table="history"] tbody tr .fu-result .pill', (e) => e.map((x) => x.textContent)).then((l) => l.sort()),
        ['Dihentikan', 'Terkirim'],
      );

      // "Tulis follow-up" replies to the thread's newest message with the short template.
      const dodi = (await tv.invoke('list_outreach')).ok.find((r) => r.thread_key === 'th-dodi');
      await page.click(`[data-table="due"] [data-followup="${dodi.last_message_id}"]`);
      await eventually(() => page.evaluate(() => window.__composed && window.__composed.length), 'compose opened');
      assert.deepEqual(await page.evaluate(() => window.__composed), [
        { mode: 'reply', accountId: dodi.account_id, messageId: dodi.last_message_id, templateName: 'Follow-up singkat' },
      ]);
    },
    {
      // The compose dialog is another module: here it only records how it is opened.
      route: recordCompose,
    },
  );
});

test('the follow-up editor opens over the side sheet and Escape closes only the editor', async (t) => {
  await withStore(t, 'pipeline', async ({ page, tv }) => {
    await card(page, 'Budi').click();
    await page.waitForSelector('#modal-root .sheet [data-fu-edit]');
    await page.click('#modal-root .sheet [data-fu-edit]');
    await page.waitForSelector('[data-dialog="fu-editor"]');
    assert.equal(await page.locator('#modal-root .sheet').count(), 1, 'the sheet stays under the editor');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('[data-dialog="fu-editor"]'));
    assert.equal(await page.locator('#modal-root .sheet').count(), 1);
    // Stopping from the editor redraws the sheet's outreach bar: no open
    // follow-up line, automatic follow-up off.
    await page.click('#modal-root .sheet [data-fu-edit]');
    await page.click('[data-dialog="fu-editor"] [data-fue="stop"]');
    await waitForToast(page, 'Follow-up otomatis dihentikan untuk prospek ini.');
    await page.waitForFunction(() => {
      const bar = document.querySelector('#modal-root .sheet .outreach-bar');
      return bar && !bar.querySelector('[data-fu-edit]') && !bar.querySelector('[name="auto_followup"]').checked;
    });
    const rec = (await tv.invoke('list_outreach')).ok.find((r) => r.thread_key === 'th-budi');
    assert.equal(rec.auto_followup, false);
  });
});

test('a board of 5,000 tracked threads draws only what can be seen', async (t) => {
  const statuses = ['baru', 'terkirim', 'followup1', 'followup2', 'dibalas', 'deal', 'ditolak'];
  const threads = [];
  for (let i = 0; i < 5000; i++) {
    // Most threads wait for an answer, as on a real board.
    const status = i % 10 < 6 ? 'terkirim' : statuses[i % 7];
    threads.push({
      thread_key: `th-${i}`,
      account: OWN,
      contact_email: `kontak${i}@situs${i % 900}.com`,
      contact_name: `Kontak ${i}`,
      status,
      campaign: `Kampanye ${i % 12}`,
      updated_at: daysFromNow(-i / 100),
      messages: [sent(`kontak${i}@situs${i % 900}.com`, `Penawaran ${i}`, daysFromNow(-i / 100 - 1))],
    });
  }
  await withStore(
    t,
    'inbox',
    async ({ page }) => {
      const ms = await page.evaluate(async () => {
        performance.clearMeasures();
        const t0 = performance.now();
        document.querySelector('.sidebar [data-view="pipeline"]').click();
        await new Promise((resolve) => {
          const tick = () => (document.querySelector('#pipeline-board .pcard') ? resolve() : requestAnimationFrame(tick));
          tick();
        });
        // After the frame that shows the cards.
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const m = (name) => performance.getEntriesByName(name).map((e) => Math.round(e.duration));
        return { total: Math.round(performance.now() - t0), render: m('tv-pipeline-render'), draw: m('tv-pipeline-draw') };
      });
      t.diagnostic(`pipeline first render with 5000 threads: ${ms.total} ms to visible cards (view ${ms.render} ms, board drawing ${ms.draw} ms; target 300 ms)`);
      console.log(`# pipeline first render, 5000 threads: ${JSON.stringify(ms)}`);
      const counts = await page.$$eval('#pipeline-board .col-count', (e) => e.map((x) => Number(x.textContent)));
      assert.equal(counts.reduce((a, b) => a + b, 0), 5000);
      const drawn = await page.locator('#pipeline-board .pcard').count();
      assert.ok(drawn <= 7 * 40, `${drawn} cards drawn`);
      // Scrolling a column draws its next cards.
      const col = '#pipeline-board [data-col-cards="terkirim"]';
      const before = await page.locator(`${col} .pcard`).count();
      await page.$eval(col, (el) => el.scrollTo(0, el.scrollHeight));
      await eventually(async () => (await page.locator(`${col} .pcard`).count()) > before, 'more cards after scrolling');
      // The filter works on all of them.
      await page.fill('#pipeline-filter', 'kontak 4999');
      assert.deepEqual((await board(page)).flatMap((c) => c.cards), ['Kontak 4999']);
    },
    { store: { accounts: [{ name: 'Sales', email: OWN }], threads, domains: [] }, domains: [] },
  );
});
