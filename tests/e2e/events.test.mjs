// Back-end events, desktop notifications and the update card, in the
// browser.  The platform's notification calls are caught at the bridge
// (the page's only way out), so each test sees exactly what would reach the
// desktop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withApp, toastTexts } from './lib/harness.mjs';

// Opens the page with notifications permitted and recorded.
async function openRecorded(page, tv) {
  const notes = [];
  await page.route('**/platform/notify_permission', (r) =>
    r.fulfill({ contentType: 'application/json', body: '{"ok":"granted"}' }),
  );
  await page.route('**/platform/notify', async (r) => {
    notes.push(JSON.parse(r.request().postData()));
    await r.fulfill({ contentType: 'application/json', body: '{"ok":null}' });
  });
  await page.goto(tv.url);
  await page.waitForSelector('.welcome');
  return notes;
}

// The window's focus as the page sees it.
const setFocus = (page, focused) =>
  page.evaluate((f) => {
    document.hasFocus = () => f;
  }, focused);

// Calls function `fn` of page module `module`.
const callIn = (page, module, fn, ...args) =>
  page.evaluate(
    async ([module, fn, args]) => {
      const m = await import(module);
      return m[fn](...args);
    },
    [module, fn, args],
  );
const call = (page, fn, ...args) => callIn(page, '/events.js', fn, ...args);

const mails = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, from: `Pengirim ${i + 1}`, subject: i === 1 ? '' : `Subjek ${i + 1}` }));

test('new mail notifications: up to three one by one, up to twenty as a summary, none beyond or with focus', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const notes = await openRecorded(page, tv);
    await setFocus(page, false);

    await call(page, 'notifyNewMail', mails(21));
    assert.deepEqual(notes, [], '21 mails: no notification');

    await call(page, 'notifyNewMail', mails(4));
    assert.deepEqual(notes.splice(0), [{ title: 'Tarvelo', body: '4 email baru masuk', sound: 'Mail' }]);

    await call(page, 'notifyNewMail', mails(3));
    assert.deepEqual(notes.splice(0), [
      { title: 'Pengirim 1', body: 'Subjek 1', sound: 'Mail' },
      { title: 'Pengirim 2', body: '(tanpa subjek)', sound: null },
      { title: 'Pengirim 3', body: 'Subjek 3', sound: null },
    ]);

    await page.evaluate(() => localStorage.setItem('tv-notify-sound', 'off'));
    await call(page, 'notifyNewMail', mails(1));
    assert.deepEqual(notes.splice(0), [{ title: 'Pengirim 1', body: 'Subjek 1', sound: null }], 'sounds off');

    await page.evaluate(() => localStorage.setItem('tv-notify', 'off'));
    await call(page, 'notifyNewMail', mails(2));
    assert.deepEqual(notes.splice(0), [], 'notifications off');

    await page.evaluate(() => localStorage.removeItem('tv-notify'));
    await setFocus(page, true);
    await call(page, 'notifyNewMail', mails(2));
    assert.deepEqual(notes, [], 'the window has the focus');
  });
});

test('scheduled and follow-up results: toasts, delays and notifications', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const notes = await openRecorded(page, tv);
    await setFocus(page, true);

    await call(page, 'onScheduledResult', { ok: true, to: 'a@contoh.id', subject: 'Halo', error: null, late_secs: 600 });
    await call(page, 'onScheduledResult', { ok: true, to: 'b@contoh.id', subject: 'Halo', error: null, late_secs: 240 });
    await call(page, 'onScheduledResult', { ok: false, to: 'c@contoh.id', subject: '', error: 'Login SMTP gagal: x', late_secs: 0 });
    assert.deepEqual(await toastTexts(page), [
      'Email terjadwal terkirim ke a@contoh.id (telat 10 menit karena aplikasi tidak berjalan).',
      'Email terjadwal terkirim ke b@contoh.id.',
      'Email terjadwal ke c@contoh.id gagal: Login SMTP gagal: x',
    ]);
    assert.deepEqual(notes.splice(0), [
      {
        title: 'Email terjadwal terkirim',
        body: 'Halo → a@contoh.id (telat 10 menit karena aplikasi tidak berjalan)',
        sound: 'Default',
      },
      { title: 'Email terjadwal terkirim', body: 'Halo → b@contoh.id', sound: 'Default' },
      { title: 'Email terjadwal gagal', body: '(tanpa subjek) → c@contoh.id\nLogin SMTP gagal: x', sound: 'Default' },
    ]);
    const errorToasts = await page.$$eval('#toast-root .toast.error .toast-text', (e) => e.map((x) => x.textContent));
    assert.deepEqual(errorToasts, ['Email terjadwal ke c@contoh.id gagal: Login SMTP gagal: x']);

    // A follow-up sent while the window has the focus: a toast only; a failed one also notifies.
    await call(page, 'onFollowupResult', { ok: true, step: 1, to: 'd@contoh.id', error: null });
    await call(page, 'onFollowupResult', { ok: false, step: 2, to: 'e@contoh.id', error: 'Ditolak' });
    assert.deepEqual(notes.splice(0), [{ title: 'Follow-up 2 gagal', body: 'e@contoh.id\nDitolak', sound: 'Default' }]);
    await setFocus(page, false);
    await call(page, 'onFollowupResult', { ok: true, step: 1, to: 'f@contoh.id', error: null });
    assert.deepEqual(notes.splice(0), [{ title: 'Follow-up 1 terkirim', body: 'f@contoh.id', sound: 'Default' }]);
    const texts = await toastTexts(page);
    assert.ok(texts.includes('Follow-up 1 otomatis terkirim ke d@contoh.id.'));
    assert.ok(texts.includes('Follow-up 2 ke e@contoh.id gagal: Ditolak'));

    await call(page, 'onScheduledInterrupted', 2);
    assert.ok(
      (await toastTexts(page)).includes(
        '2 email terjadwal/follow-up terputus saat dikirim (aplikasi ditutup paksa). Baca keterangan tiap email di Draf & Terjadwal atau Follow-up sebelum mengirim ulang.',
      ),
    );
  });
});

test('the follow-up reminder once a day and the tray notice once ever, also across a reload', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const notes = await openRecorded(page, tv);
    await call(page, 'remindFollowups', 0);
    assert.deepEqual(notes, []);
    await call(page, 'remindFollowups', 2);
    await call(page, 'remindFollowups', 5);
    assert.deepEqual(notes.splice(0), [{ title: 'Tarvelo', body: '2 prospek perlu di-follow-up hari ini', sound: 'Reminder' }]);
    await call(page, 'onHiddenToTray', null);
    assert.deepEqual(notes.splice(0), [
      {
        title: 'Tarvelo tetap berjalan',
        body: 'Sinkron dan email terjadwal tetap jalan dari ikon di tray. Klik kanan ikon → Keluar untuk menutup sepenuhnya.',
        sound: null,
      },
    ]);

    await page.reload();
    await page.waitForSelector('.welcome');
    await call(page, 'remindFollowups', 3);
    await call(page, 'onHiddenToTray', null);
    assert.deepEqual(notes, [], 'nothing again after a reload');
    const today = await page.evaluate(() => {
      const d = new Date();
      const p = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
    });
    assert.equal(await page.evaluate(() => localStorage.getItem('tv-fu-notified')), today);
  });
});

test('the update card and its installation', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    let update = { version: '1.0.0', current: '0.9.4', notes: 'Baris satu\nBaris dua', date: null };
    let installs = 0;
    await page.route('**/invoke/check_update', (r) =>
      r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: update }) }),
    );
    await page.route('**/invoke/install_update', (r) => {
      installs++;
      return r.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ error: 'Masih ada email yang sedang dikirim. Coba lagi sebentar.' }),
      });
    });
    await page.goto(tv.url);
    await page.waitForSelector('.welcome');
    await callIn(page, '/update-card.js', 'checkForUpdate');
    assert.equal(await page.textContent('#update-slot strong'), 'Update 1.0.0 tersedia');
    assert.equal(await page.textContent('#update-slot p'), 'Baris satu');
    assert.equal(await page.textContent('#update-slot [data-install-update]'), 'Install & restart');

    const questions = [];
    page.once('dialog', (d) => {
      questions.push(d.message());
      d.dismiss();
    });
    await page.click('#update-slot [data-install-update]');
    await page.waitForTimeout(200);
    assert.deepEqual(questions, [
      'Pasang Tarvelo 1.0.0 sekarang?\n\nAplikasi akan menutup sebentar lalu terbuka lagi. Akun, email, draf, dan antrean follow-up tetap aman.\n\nIsi update:\nBaris satu\nBaris dua',
    ]);
    assert.equal(installs, 0, 'a "no" installs nothing');

    page.once('dialog', (d) => d.accept());
    await page.click('#update-slot [data-install-update]');
    await page.waitForFunction(() =>
      Array.from(document.querySelectorAll('#toast-root .toast.error')).some(
        (e) => e.textContent === 'Masih ada email yang sedang dikirim. Coba lagi sebentar.',
      ),
    );
    assert.equal(installs, 1);
    assert.deepEqual(
      await toastTexts(page),
      ['Masih ada email yang sedang dikirim. Coba lagi sebentar.'],
      'the failure takes the place of the progress toast',
    );

    update = { version: '1.0.1', current: '0.9.4', notes: null, date: null };
    await callIn(page, '/update-card.js', 'checkForUpdate');
    assert.equal(await page.textContent('#update-slot p'), 'Perbaikan & fitur baru.');
    update = null;
    await callIn(page, '/update-card.js', 'checkForUpdate');
    assert.equal(await page.innerHTML('#update-slot'), '', 'a check that finds nothing removes the card');
  });
});

test('the page listens to the back end event stream with its token', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const streams = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/events') streams.push(r.url());
    });
    await page.goto(tv.url);
    await page.waitForSelector('.welcome');
    await page.waitForTimeout(500);
    assert.deepEqual(streams, [`${tv.origin}/events?t=${tv.token}`], 'one stream for all events');
  });
});
