// The settings dialog against `tarvelo --serve`: every setting survives a
// reload, the follow-up sequence shows the back end's refusals, the update
// address must be https, start at log-in goes through the (recorded)
// desktop operation, and the sender-health rows read loopback stand-ins of
// the DNS-over-HTTPS resolvers.  No test here talks to a server outside
// loopback: the resolvers and the update hosts are routed to local servers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, insertAccountRow, waitForToast, saveScreenshot } from './lib/harness.mjs';
import { startDohResolvers, startUpdateHost, routeEnv } from './lib/fixtures.mjs';
import { recordedOps } from './lib/mailbox.mjs';

const SEQ_SAVED = 'Pengaturan follow-up disimpan. Berlaku untuk follow-up yang dijadwalkan berikutnya.';

const account = (email, smtp = 'mail.contoh.test') => ({
  name: 'Setelan Uji',
  email,
  imap_host: '127.0.0.1',
  imap_port: 1,
  imap_security: 'ssl',
  smtp_host: smtp,
  smtp_port: 1,
  smtp_security: 'ssl',
  username: email,
});

// The program with loopback resolvers and update hosts (started first: the
// program takes their routes from its environment), its desktop operations
// recorded, and `accounts` stored before fn runs.
async function settingsApp(t, opts, fn) {
  const base = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'tv-e2e-fx-'));
  const doh = await startDohResolvers(path.join(base, 'doh'), opts.zone || {});
  const updates = await startUpdateHost(path.join(base, 'updates'));
  try {
    await withApp(
      t,
      async (ctx) => {
        let ids = [];
        if (opts.accounts && opts.accounts.length) {
          await ctx.tv.stop();
          ids = opts.accounts.map((a) => insertAccountRow(ctx.tv, a));
          await ctx.tv.start();
        }
        return fn({ ...ctx, ids, doh, updates });
      },
      {
        extraEnv: (dir) => ({
          ...routeEnv(path.join(dir, 'routes'), doh, updates),
          TARVELO_TEST_RECORD: path.join(dir, 'desktop-record.jsonl'),
        }),
      },
    );
  } finally {
    await doh.close();
    await updates.close();
    fs.rmSync(base, { recursive: true, force: true });
  }
}

async function openSettings(page) {
  await page.click('.sidebar [data-open-settings]');
  await page.waitForSelector('[data-dialog="settings"] #seq-section');
}

// The page after a start: accounts loaded and the view drawn.
async function gotoApp(page, url) {
  await page.goto(url);
  await page.waitForSelector('#account-nav .acc-entry');
}

async function until(what, fn, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what}: not within ${timeout} ms (last: ${JSON.stringify(last)})`);
}

// Changes a field as a user does: a new value, then leaving the field.
async function change(page, selector, value) {
  const tag = await page.$eval(selector, (el) => el.tagName);
  if (tag === 'SELECT') await page.selectOption(selector, String(value));
  else {
    await page.fill(selector, String(value));
    await page.press(selector, 'Tab');
  }
}

test('every setting of the dialog survives a reload, and start at log-in goes through the desktop', async (t) => {
  await settingsApp(t, { accounts: [account('setelan@contoh.test')] }, async ({ tv, dir, page, problems }) => {
    await gotoApp(page, tv.url);
    const templates = (await tv.invoke('list_templates')).ok;
    assert.ok(templates.length >= 2, 'the seeded templates');
    await openSettings(page);
    assert.equal(await page.textContent('[data-dialog="settings"] h2'), 'Pengaturan');

    // Defaults of a new installation.
    const checked = (id) => page.isChecked(`#${id}`);
    for (const id of ['set-notify', 'set-sound', 'set-tray', 'set-auto-read', 'seq-skip-weekend', 'seq-quote', 'seq-default-on'])
      assert.equal(await checked(id), true, `${id} starts on`);
    assert.equal(await checked('set-autostart'), false);
    assert.equal(await page.inputValue('#set-read-mode'), 'now');
    assert.equal(await page.inputValue('#seq-fu1-days'), '3');
    assert.equal(await page.inputValue('#seq-start'), '8');
    assert.equal(await page.$eval('#seq-start', (s) => s.selectedOptions[0].textContent), '08.00');
    const seeded = (await tv.invoke('get_sequence_settings')).ok;
    assert.equal(await page.inputValue('#seq-fu1-template'), seeded.fu1_template === null ? '' : String(seeded.fu1_template));
    assert.deepEqual(
      await page.$$eval('#seq-fu1-template option', (os) => os.map((o) => o.textContent)),
      ['— Teks bawaan —', ...templates.map((x) => x.name)],
    );
    assert.equal(await page.getAttribute('#upd-url', 'placeholder'), 'https://update.quenmark.com/tarvelo/latest.json');
    await saveScreenshot(page, 'settings-dialog');

    // Every switch and field changed once.
    await page.uncheck('#set-notify');
    await page.uncheck('#set-sound');
    await page.uncheck('#set-tray');
    await page.uncheck('#set-auto-read');
    await page.check('#set-autostart');
    await page.selectOption('#set-read-mode', 'never');
    const want = {
      fu1_days: 5,
      fu2_days: 6,
      fu1_template: templates[1].id,
      fu2_template: templates[0].id,
      start_hour: 9,
      end_hour: 15,
      skip_weekend: false,
      daily_cap: 25,
      include_quote: false,
      default_on: false,
    };
    await change(page, '#seq-fu1-days', want.fu1_days);
    await change(page, '#seq-fu2-days', want.fu2_days);
    await change(page, '#seq-fu1-template', want.fu1_template);
    await change(page, '#seq-fu2-template', want.fu2_template);
    await change(page, '#seq-start', want.start_hour);
    await change(page, '#seq-end', want.end_hour);
    await change(page, '#seq-cap', want.daily_cap);
    await page.uncheck('#seq-skip-weekend');
    await page.uncheck('#seq-quote');
    await page.uncheck('#seq-default-on');
    await waitForToast(page, SEQ_SAVED);
    await until('the sequence is stored', async () => {
      const s = (await tv.invoke('get_sequence_settings')).ok;
      return JSON.stringify(s) === JSON.stringify(want) ? s : null;
    });
    assert.equal(await page.textContent('#seq-error'), '');
    await until('the switches are stored', async () => {
      const got = {};
      for (const k of ['close_to_tray', 'auto_read_auto', 'read_on_open']) got[k] = (await tv.invoke('get_setting', { key: k })).ok;
      return JSON.stringify(got) === JSON.stringify({ close_to_tray: '0', auto_read_auto: '0', read_on_open: 'never' });
    });
    assert.equal(await page.evaluate(async () => (await import('/state.js')).state.readMode), 'never', 'at once');
    assert.deepEqual(
      recordedOps(dir, 'autostart_set').map((l) => l.enabled),
      [true],
      'start at log-in enabled through the desktop',
    );
    // The notification switches live in the web view's storage.
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem('tv-notify'), localStorage.getItem('tv-notify-sound')]),
      ['off', 'off'],
    );

    // The update address: http refused, https stored, empty back to the built-in one.
    await page.click('.upd-url summary');
    await page.fill('#upd-url', '  http://pembaruan.contoh.test/latest.json ');
    await page.click('[data-action="save-update-url"]');
    await waitForToast(page, 'Alamat update harus diawali https://');
    assert.equal((await tv.invoke('get_setting', { key: 'update_url' })).ok, null, 'nothing stored');
    await page.waitForFunction(() => document.getElementById('upd-url').value === '');
    assert.equal(await page.inputValue('#upd-url'), '', 'the field shows the stored (built-in) address again');
    await page.fill('#upd-url', ' https://pembaruan.contoh.test/tarvelo/latest.json ');
    await page.click('[data-action="save-update-url"]');
    await waitForToast(page, 'Alamat update disimpan.');
    assert.equal((await tv.invoke('get_setting', { key: 'update_url' })).ok, 'https://pembaruan.contoh.test/tarvelo/latest.json');

    // After a reload everything reads back.
    await page.reload();
    await page.waitForSelector('#account-nav .acc-entry');
    assert.equal(await page.evaluate(async () => (await import('/state.js')).state.readMode), 'never', 'read at start');
    await openSettings(page);
    for (const id of ['set-notify', 'set-sound', 'set-tray', 'set-auto-read', 'seq-skip-weekend', 'seq-quote', 'seq-default-on'])
      assert.equal(await checked(id), false, `${id} stays off`);
    assert.equal(await checked('set-autostart'), true);
    assert.equal(await page.inputValue('#set-read-mode'), 'never');
    assert.equal(await page.inputValue('#seq-fu1-days'), '5');
    assert.equal(await page.inputValue('#seq-fu2-days'), '6');
    assert.equal(await page.inputValue('#seq-fu1-template'), String(want.fu1_template));
    assert.equal(await page.inputValue('#seq-fu2-template'), String(want.fu2_template));
    assert.equal(await page.inputValue('#seq-start'), '9');
    assert.equal(await page.inputValue('#seq-end'), '15');
    assert.equal(await page.inputValue('#seq-cap'), '25');
    assert.equal(await page.inputValue('#upd-url'), 'https://pembaruan.contoh.test/tarvelo/latest.json');

    // An empty address returns to the built-in one; start at log-in off again.
    await page.click('.upd-url summary');
    await page.fill('#upd-url', '   ');
    await page.click('[data-action="save-update-url"]');
    await waitForToast(page, 'Kembali ke alamat bawaan.');
    assert.equal((await tv.invoke('get_setting', { key: 'update_url' })).ok, '');
    await page.uncheck('#set-autostart');
    await until('start at log-in disabled', () => recordedOps(dir, 'autostart_set').length === 2);
    assert.deepEqual(recordedOps(dir, 'autostart_set').map((l) => l.enabled), [true, false]);
    await page.reload();
    await page.waitForSelector('#account-nav .acc-entry');
    await openSettings(page);
    assert.equal(await checked('set-autostart'), false);
    assert.equal(await page.inputValue('#upd-url'), '');
    // Turning the sound on plays the sample through the desktop.
    await page.check('#set-notify');
    await page.check('#set-sound');
    await until('the sample notification', () => recordedOps(dir, 'notify').length > 0);
    assert.deepEqual(
      recordedOps(dir, 'notify').map((l) => [l.title, l.body, l.sound]),
      [['Tarvelo', 'Contoh suara notifikasi email baru.', 'Mail']],
    );
    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});

test('the follow-up sequence shows the back end refusals and keeps the stored settings', async (t) => {
  await settingsApp(t, { accounts: [account('urutan@contoh.test')] }, async ({ tv, page, problems }) => {
    const stored = (await tv.invoke('get_sequence_settings')).ok;
    // A template chosen for follow-up 1 and deleted since.
    const tpl = (await tv.invoke('save_template', { template: { id: 0, name: 'Sementara', subject: '', body: 'Halo {nama}' } })).ok;
    const tplId = typeof tpl === 'object' && tpl ? tpl.id : tpl;
    assert.equal(typeof tplId, 'number', JSON.stringify(tpl));
    assert.equal((await tv.invoke('save_sequence_settings', { settings: { ...stored, fu1_template: tplId } })).ok, null);
    assert.equal((await tv.invoke('delete_template', { id: tplId })).ok, null);
    const before = (await tv.invoke('get_sequence_settings')).ok;

    await gotoApp(page, tv.url);
    await openSettings(page);
    assert.equal(await page.inputValue('#seq-fu1-template'), '', 'the deleted template is not offered');
    assert.equal(await page.$eval('#seq-fu1-template', (s) => s.selectedOptions[0].textContent), '— Teks bawaan —');

    // One field each, the others as stored (start 8, end 17); the texts are
    // the back end's own, as it answers the same settings.
    const cases = [
      ['#seq-start', 'start_hour', 16, 'Rentang jam kirim minimal 2 jam.'],
      ['#seq-start', 'start_hour', 20, 'Jam kirim tidak valid: jam mulai harus lebih awal dari jam selesai.'],
      ['#seq-fu1-days', 'fu1_days', 31, 'Jarak follow-up harus 1–30 hari.'],
      ['#seq-fu2-days', 'fu2_days', 0, 'Jarak follow-up harus 1–30 hari.'],
      ['#seq-cap', 'daily_cap', 501, 'Batas kirim harian harus 1–500.'],
    ];
    for (const [field, key, value, text] of cases) {
      const refusal = (await tv.invoke('save_sequence_settings', { settings: { ...before, [key]: value } })).error;
      assert.equal(refusal, text, `the back end refuses ${key} ${value}`);
      // Opened afresh, so only this field differs from the stored settings.
      await page.click('[data-dialog="settings"] .modal-foot [data-close]');
      await openSettings(page);
      await change(page, field, value);
      await page.waitForFunction((want) => document.getElementById('seq-error')?.textContent === want, refusal);
      assert.deepEqual((await tv.invoke('get_sequence_settings')).ok, before, 'nothing stored');
      // The field shows the stored value again, not the refused one.
      await page
        .waitForFunction(([sel, v]) => document.querySelector(sel).value === v, [field, String(before[key])], { timeout: 5000 })
        .catch(() => {});
      assert.equal(await page.inputValue(field), String(before[key]), `${key}: the stored value is back`);
      assert.equal(await page.textContent('#seq-error'), refusal, 'the refusal stays in view');
    }

    // A valid change clears the error line and is stored.
    await change(page, '#seq-cap', 60);
    await waitForToast(page, SEQ_SAVED);
    assert.equal(await page.textContent('#seq-error'), '');
    assert.equal((await tv.invoke('get_sequence_settings')).ok.daily_cap, 60);
    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});

test('a refused read mode goes back in its list, and the stored mode stays in force', async (t) => {
  await settingsApp(t, { accounts: [account('baca@contoh.test')] }, async ({ tv, page }) => {
    // The database refuses the write (a full disk, a lock held elsewhere);
    // the back end answers that with its error, as here.
    const refusal = 'Gagal menyimpan: database or disk is full';
    await page.route('**/invoke/set_setting', (r) =>
      JSON.parse(r.request().postData()).key === 'read_on_open'
        ? r.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: refusal }) })
        : r.continue(),
    );
    await gotoApp(page, tv.url);
    await openSettings(page);
    assert.equal(await page.inputValue('#set-read-mode'), 'now');
    await page.selectOption('#set-read-mode', 'delay');
    await waitForToast(page, refusal);
    assert.equal(await page.inputValue('#set-read-mode'), 'now', 'the list shows the mode in force');
    assert.equal(await page.evaluate(async () => (await import('/state.js')).state.readMode), 'now');
    assert.equal((await tv.invoke('get_setting', { key: 'read_on_open' })).ok, null);
  });
});

// ---- sender health -------------------------------------------------------------------

const DKIM_KEY =
  'MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDDf6Yb0kQ3bPqgWmY7y1qJ1xXbq4g7mQ9aJmJr0yqzL5bJq2p3WwIDAQAB';
const ZONE = {
  'sehat.test': { TXT: ['v=spf1 include:_spf.google.com ~all'], MX: ['1 smtp.google.com.'] },
  'google._domainkey.sehat.test': { TXT: [`v=DKIM1; k=rsa; p=${DKIM_KEY}`] },
  '_dmarc.sehat.test': { TXT: ['v=DMARC1; p=quarantine; rua=mailto:dmarc@sehat.test'] },
  'rusak.test': { TXT: ['google-site-verification=abc'], MX: [] },
};

test('the sender-health rows show each domain verdict, its advice and the cache', async (t) => {
  const accounts = [
    account('setelan@sehat.test', 'smtp.gmail.com'),
    account('setelan@rusak.test', 'mail.rusak.test'),
    account('setelan.uji@gmail.com', 'smtp.gmail.com'),
  ];
  await settingsApp(t, { accounts, zone: ZONE }, async ({ tv, page, context, ids, doh, problems }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: tv.origin });
    await gotoApp(page, tv.url);
    await openSettings(page);
    const row = (id) => page.locator(`[data-auth-row="${id}"]`);
    // No cache yet: every account is checked at once.
    for (const id of ids) await row(id).locator('[data-auth-check]:has-text("Cek ulang")').waitFor({ timeout: 30000 });
    const cached = (await tv.invoke('sender_auth_cached')).ok;
    assert.equal(cached.length, 3);
    const byEmail = Object.fromEntries(cached.map((c) => [c.email, c]));
    const [healthy, broken, free] = accounts.map((a) => byEmail[a.email]);
    assert.deepEqual([healthy.spf.status, healthy.dkim.status, healthy.dmarc.status, healthy.overall], ['ok', 'ok', 'ok', 'ok']);
    assert.equal(broken.overall, 'bad');
    assert.equal(free.free_mail, true);

    const MARK = { ok: '✓', warn: '!', bad: '✕' };
    for (const [i, c] of [healthy, broken].entries()) {
      const r = row(ids[i]);
      assert.equal(await r.locator('.auth-email').textContent(), c.email);
      const pills = await r.locator('.auth-pill').evaluateAll((els) => els.map((e) => [e.textContent, e.title]));
      assert.deepEqual(
        pills,
        [
          ['SPF', c.spf],
          ['DKIM', c.dkim],
          ['DMARC', c.dmarc],
        ].map(([n, it]) => [`${n} ${MARK[it.status] || '?'}`, it.summary]),
      );
      assert.equal(await r.locator('.auth-hint').textContent(), `${c.provider ? c.provider + ' · ' : ''}dicek hari ini`);
      const items = await r.locator('.auth-item-head').allTextContents();
      assert.deepEqual(items, [`SPF — ${c.spf.summary}`, `DKIM — ${c.dkim.summary}`, `DMARC — ${c.dmarc.summary}`]);
    }
    // All well: a closed "Detail"; a bad domain: open, with the fixes.
    assert.equal(await row(ids[0]).locator('summary').textContent(), 'Detail');
    assert.equal(await row(ids[0]).locator('details').evaluate((d) => d.open), false);
    assert.equal(await row(ids[1]).locator('summary').textContent(), 'Detail & cara perbaikan');
    assert.equal(await row(ids[1]).locator('details').evaluate((d) => d.open), true);
    const fixes = await row(ids[1]).locator('.auth-fix code').allTextContents();
    assert.deepEqual(fixes, [broken.spf, broken.dkim, broken.dmarc].filter((i) => i.fix).map((i) => i.fix));
    assert.ok(fixes.length > 0);
    await row(ids[1]).locator('.auth-fix [data-copy]').first().click();
    await waitForToast(page, 'Disalin.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), fixes[0]);
    // Free mail: one pill, no detail, its notice without the error style.
    assert.deepEqual(await row(ids[2]).locator('.auth-pill').allTextContents(), ['Email pribadi']);
    assert.equal(await row(ids[2]).locator('details').count(), 0);
    if (free.error) {
      assert.equal(await row(ids[2]).locator('.auth-error').textContent(), free.error);
      assert.equal(await row(ids[2]).locator('.auth-error').evaluate((e) => e.classList.contains('error')), false);
    }

    // Opened again: the cache is shown and nothing is asked.
    const asked = doh.requests.length;
    await page.click('[data-dialog="settings"] .modal-foot [data-close]');
    await openSettings(page);
    for (const id of ids) await row(id).locator('[data-auth-check]:has-text("Cek ulang")').waitFor();
    await page.waitForTimeout(500);
    assert.equal(doh.requests.length, asked, 'cached checks are not repeated');

    // "Cek ulang" always asks afresh.
    const checking = page.waitForFunction(
      (id) => document.querySelector(`[data-auth-row="${id}"] .auth-hint`)?.textContent === 'Mengecek DNS…',
      ids[0],
    );
    await row(ids[0]).locator('[data-auth-check]').click();
    await checking;
    await row(ids[0]).locator('[data-auth-check]:has-text("Cek ulang")').waitFor();
    await page.waitForFunction((id) => document.querySelector(`[data-auth-row="${id}"] .auth-hint`)?.textContent.endsWith('dicek hari ini'), ids[0]);
    assert.ok(doh.requests.length > asked, 'a forced check asks the resolvers');
    assert.ok(doh.questions().includes('_dmarc.sehat.test TXT'), JSON.stringify(doh.questions()));
    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});
