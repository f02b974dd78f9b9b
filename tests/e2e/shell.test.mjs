// The interface shell in a real browser against `tarvelo --serve`: the page
// and its security policy, the bridge's refusals, the welcome screen, the
// account editor's form, toasts, badges, the start-up watchdog, and the
// views and dialogs that register themselves with the registry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  withApp,
  waitForToast,
  toastTexts,
  insertAccountRow,
  offlineAccount,
  openWithOfflineAccount,
} from './lib/harness.mjs';

const WELCOME_TEXT =
  'Tambahkan akun email pertama lu buat mulai. Tarvelo pakai IMAP/SMTP dan App Password, jadi password asli akun lu gak disimpan di aplikasi.';

test('the page loads under its security policy without console errors and shows the welcome screen', async (t) => {
  await withApp(t, async ({ tv, page, problems }) => {
    const response = await page.goto(tv.url);
    const csp = response.headers()['content-security-policy'] || '';
    assert.match(csp, /default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';/);
    assert.match(csp, /frame-src 'self' about:/);
    assert.doesNotMatch(csp, /script-src[^;]*unsafe-inline/);
    assert.equal(await page.title(), 'Tarvelo - Desktop Email Client Outreach #1 Indonesia');
    assert.equal(await page.getAttribute('html', 'lang'), 'id');

    // Every script and style sheet comes from the bridge's own origin, and
    // the page has no inline script at all.
    const sources = await page.$$eval('script, link[rel=stylesheet]', (els) =>
      els.map((e) => ({ src: e.src || e.href || '', inline: !e.src && !e.href && e.textContent.trim() !== '' })),
    );
    for (const s of sources) {
      assert.equal(s.inline, false, 'no inline script or style element');
      assert.equal(new URL(s.src).origin, tv.origin, `${s.src} is same-origin`);
    }

    await page.waitForSelector('.welcome');
    assert.equal(await page.textContent('.welcome h1'), 'Selamat datang di Tarvelo');
    assert.equal(await page.textContent('.welcome p'), WELCOME_TEXT);
    assert.equal(await page.textContent('.welcome [data-action="add-account"]'), 'Tambah akun email');
    assert.equal(await page.getAttribute('.sidebar .brand img', 'alt'), 'Tarvelo');
    const emblem = await page.$eval('.welcome img.emblem', (img) => img.complete && img.naturalWidth > 0);
    assert.ok(emblem, 'the emblem image loads from the bridge');

    // With no account every view stays on the welcome screen.
    for (const view of ['sent', 'outbox', 'all', 'pipeline', 'followup', 'report', 'templates', 'inbox']) {
      await page.click(`.sidebar [data-view="${view}"]`);
      assert.equal(await page.locator('#main .welcome').count(), 1, `view ${view} shows the welcome screen`);
    }
    // The start is done: the watchdog's key is gone.
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv-boot-reload')), null);

    // The page's calls one after another reuse the browser's connection;
    // the median is logged for the speed figures (bench/serve_bench measures
    // the same from outside a browser).
    const times = await page.evaluate(async (token) => {
      const out = [];
      for (let i = 0; i < 40; i++) {
        const t0 = performance.now();
        const r = await fetch('/invoke/list_accounts', {
          method: 'POST',
          headers: { 'Authorization': `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: '{}',
        });
        await r.json();
        out.push(performance.now() - t0);
      }
      return out;
    }, tv.token);
    assert.equal(times.length, 40);
    const sorted = [...times].sort((a, b) => a - b);
    t.diagnostic(`bridge call from the page (list_accounts, 40 in a row): median ${sorted[20].toFixed(2)} ms, max ${sorted[39].toFixed(2)} ms`);

    await page.waitForTimeout(300);
    assert.deepEqual(problems, []);
  });
});

test('the bridge refuses a missing token, a foreign Host and a foreign Origin', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const good = {
      'Host': `127.0.0.1:${tv.port}`,
      'Authorization': `Bearer ${tv.token}`,
      'Content-Type': 'application/json',
    };
    const call = (headers) => tv.request('POST', '/invoke/list_accounts', { headers, body: '{}' });

    const ok = await call(good);
    assert.equal(ok.status, 200);
    assert.deepEqual(JSON.parse(ok.body), { ok: [] });

    const { Authorization, ...noToken } = good;
    void Authorization;
    assert.equal((await call(noToken)).status, 403, 'no token');
    assert.equal((await call({ ...good, Authorization: 'Bearer ' + 'a'.repeat(tv.token.length) })).status, 403, 'wrong token');
    assert.equal((await call({ ...good, Host: `evil.example:${tv.port}` })).status, 403, 'foreign Host');
    assert.equal((await call({ ...good, Host: `127.0.0.1:${tv.port + 1}` })).status, 403, 'Host with another port');
    assert.equal((await call({ ...good, Origin: 'http://evil.example' })).status, 403, 'foreign Origin');
    assert.equal((await call({ ...good, Origin: 'null' })).status, 403, 'opaque Origin');
    assert.equal((await call({ ...good, Origin: tv.origin })).status, 200, 'own Origin');

    const events = (p, headers) => tv.request('GET', p, { headers });
    assert.equal((await events('/events', { Host: good.Host })).status, 403, 'event stream without token');
    assert.equal(
      (await events(`/events?t=${tv.token}`, { Host: good.Host, Origin: 'http://evil.example' })).status,
      403,
      'event stream from a foreign origin',
    );
    assert.equal((await events(`/events?t=${tv.token}`, { Host: good.Host })).status, 200);

    // From the page itself: its own origin, but without the token.
    await page.goto(tv.url);
    const status = await page.evaluate(async () => {
      const r = await fetch('/invoke/list_accounts', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
      });
      return r.status;
    });
    assert.equal(status, 403);
    // No CORS header ever invites another origin in.
    assert.equal(ok.headers['access-control-allow-origin'], undefined);
  });
});

test('a back-end error text is shown unchanged in a toast', async (t) => {
  await withApp(t, async ({ tv, page, problems }) => {
    // An account whose password is not in the keyring and whose address
    // holds characters that must stay text.
    await tv.stop();
    const email = 'x<b>"&\'@127.0.0.1';
    const id = insertAccountRow(tv, offlineAccount('Uji <i>', email));
    await tv.start();

    const expected = await tv.invoke('sync_mailbox', { accountId: id, mailbox: 'INBOX' });
    assert.equal(typeof expected.error, 'string', 'the back end refuses to sync this account');

    await page.goto(tv.url);
    const entry = page.locator(`#account-nav [data-account="${id}"]`);
    await entry.waitFor();
    assert.equal(await entry.locator('.acc-email').textContent(), email, 'the address is shown as text');
    assert.equal(await page.locator('#account-nav b').count(), 0, 'no element made from the address');

    await entry.click();
    const toast = await waitForToast(page, expected.error);
    assert.ok(await toast.evaluate((el) => el.classList.contains('error')), 'shown as an error toast');
    // Clicking the open account again opens its editor with the stored values.
    await page.click(`#account-nav [data-account="${id}"]`);
    await page.waitForSelector('[data-dialog="account"]');
    assert.equal(await page.textContent('[data-dialog="account"] h2'), 'Edit akun');
    assert.equal(await page.inputValue('input[name="email"]'), email);
    assert.equal(await page.getAttribute('input[name="password"]', 'placeholder'), 'Kosongkan kalau tidak diganti');
    assert.equal(await page.textContent('#acc-save'), 'Simpan');
    assert.equal(await page.locator('[data-preset]').count(), 0, 'no presets when editing');
    assert.deepEqual(problems, []);
  });
});

test('a lost bridge is told in Indonesian, not in fetch\'s own words', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const id = await openWithOfflineAccount(tv, page);
    await tv.stop();
    await page.click(`#account-nav [data-account="${id}"]`);
    await waitForToast(page, 'Tidak terhubung ke Tarvelo. Coba lagi sebentar lagi.');
    assert.ok(!(await toastTexts(page)).some((text) => /fetch/i.test(text)), JSON.stringify(await toastTexts(page)));
  });
});

test('the account editor: presets, notes, links to the system browser, one dialog at a time', async (t) => {
  await withApp(t, async ({ tv, page, problems }) => {
    const opened = [];
    await page.route('**/platform/open_url', async (route) => {
      opened.push(JSON.parse(route.request().postData()).url);
      await route.fulfill({ contentType: 'application/json', body: opened.length === 1 ? '{"ok":null}' : '{"error":"x"}' });
    });
    await page.goto(tv.url);
    await page.click('.welcome [data-action="add-account"]');
    await page.waitForSelector('[data-dialog="account"]');
    assert.equal(await page.textContent('[data-dialog="account"] h2'), 'Tambah akun email');
    assert.equal(await page.textContent('#acc-preset-note'), 'Pilih penyedia email di atas untuk mengisi server otomatis.');
    assert.equal(await page.textContent('#acc-save'), 'Tes & simpan');
    assert.equal(await page.inputValue('input[name="imap_port"]'), '993');
    assert.equal(await page.inputValue('input[name="smtp_port"]'), '465');
    assert.deepEqual(await page.$$eval('[data-preset]', (b) => b.map((x) => x.textContent)), [
      'Gmail',
      'Email hosting / cPanel',
      'Zoho',
      'Yahoo',
      'Outlook / M365',
    ]);

    await page.click('[data-preset="outlook"]');
    assert.equal(await page.inputValue('input[name="smtp_port"]'), '587');
    assert.equal(await page.inputValue('select[name="smtp_security"]'), 'starttls');
    assert.match(await page.textContent('#acc-preset-note'), /^Perhatian: Microsoft sudah mematikan login/);

    // Servers edited by hand are no longer the preset's: its mark and its
    // warning go, the prompt comes back.
    assert.deepEqual(await page.$$eval('[data-preset].active', (b) => b.map((x) => x.textContent)), ['Outlook / M365']);
    await page.fill('input[name="smtp_host"]', 'smtp.kantor.contoh.test');
    assert.equal(await page.locator('[data-preset].active').count(), 0);
    assert.equal(await page.textContent('#acc-preset-note'), 'Pilih penyedia email di atas untuk mengisi server otomatis.');
    await page.click('[data-preset="outlook"]');
    await page.selectOption('select[name="imap_security"]', 'starttls');
    assert.equal(await page.locator('[data-preset].active').count(), 0, 'a changed security counts too');
    assert.equal(await page.textContent('#acc-preset-note'), 'Pilih penyedia email di atas untuk mengisi server otomatis.');
    assert.ok(
      (await page.$$eval('[data-dialog="account"] .hint', (h) => h.map((x) => x.textContent))).includes(
        'Password disimpan di keyring sistem, bukan di file aplikasi.',
      ),
    );

    await page.click('[data-preset="gmail"]');
    assert.equal(await page.inputValue('select[name="smtp_security"]'), 'ssl');
    assert.equal(
      await page.textContent('#acc-preset-note'),
      'Gmail butuh App Password (bukan password biasa). Aktifkan Verifikasi 2 Langkah, lalu buat App Password di myaccount.google.com/apppasswords. Pastikan IMAP aktif di Setelan Gmail.',
    );
    await page.click('#acc-preset-note a');
    await page.waitForFunction(() => true);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(opened, ['https://myaccount.google.com/apppasswords']);
    assert.equal(page.url().startsWith(tv.origin), true, 'the page itself did not navigate');
    // A failure to open shows the shell's error text.
    await page.click('#acc-preset-note a');
    await waitForToast(page, 'Link tidak bisa dibuka di browser.');

    // The address fills an empty user name once it is left.
    await page.fill('input[name="email"]', 'budi@contoh.id');
    await page.press('input[name="email"]', 'Tab');
    assert.equal(await page.inputValue('input[name="username"]'), 'budi@contoh.id');

    // Required fields are checked before anything is sent.
    let saveCalls = 0;
    await page.route('**/invoke/save_account', (route) => {
      saveCalls++;
      return route.continue();
    });
    await page.click('#acc-save');
    assert.equal(saveCalls, 0, 'an empty sender name is refused by the form');

    // "Tambah akun" in the sidebar replaces the dialog: one at a time.
    await page.locator('.sidebar [data-action="add-account"]').dispatchEvent('click');
    assert.equal(await page.locator('#modal-root [role="dialog"]').count(), 1);
    assert.equal(await page.inputValue('input[name="email"]'), '', 'a fresh editor');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modal-root [role="dialog"]').count(), 0, 'Escape closes the dialog');
    assert.deepEqual(problems, []);
  });
});

test('an unencrypted connection is confirmed before saving, and a refusal is shown unchanged', async (t) => {
  await withApp(t, async ({ tv, page, problems }) => {
    const bodies = [];
    await page.route('**/invoke/save_account', async (route) => {
      bodies.push(JSON.parse(route.request().postData()));
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'Login IMAP gagal: <b>ditolak</b> & "x"' }) });
    });
    await page.goto(tv.url);
    await page.click('.welcome [data-action="add-account"]');
    await page.fill('input[name="name"]', '  Budi  ');
    await page.fill('input[name="email"]', ' budi@contoh.id ');
    await page.fill('input[name="password"]', ' rahasia ');
    await page.fill('input[name="imap_host"]', ' mail.contoh.id ');
    await page.fill('input[name="smtp_host"]', 'mail.contoh.id');
    await page.selectOption('select[name="smtp_security"]', 'none');
    await page.fill('input[name="smtp_port"]', '25');

    const questions = [];
    page.once('dialog', (d) => {
      questions.push(d.message());
      d.dismiss();
    });
    await page.click('#acc-save');
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(questions, ['Koneksi tanpa enkripsi mengirim password dalam bentuk teks biasa. Lanjutkan?']);
    assert.equal(bodies.length, 0, 'a "no" stops the save');

    page.once('dialog', (d) => d.accept());
    await page.click('#acc-save');
    await page.waitForFunction(() => document.getElementById('acc-error')?.textContent !== '');
    assert.equal(await page.textContent('#acc-error'), 'Login IMAP gagal: <b>ditolak</b> & "x"');
    assert.equal(await page.textContent('#acc-save'), 'Tes & simpan', 'the button is back');
    assert.equal(await page.isDisabled('#acc-save'), false);
    assert.equal(bodies.length, 1);
    const { account, password } = bodies[0];
    assert.equal(password, ' rahasia ', 'the password is sent exactly as typed');
    assert.deepEqual(account, {
      id: 0,
      name: 'Budi',
      email: 'budi@contoh.id',
      username: 'budi@contoh.id',
      imap_host: 'mail.contoh.id',
      imap_port: 993,
      imap_security: 'ssl',
      smtp_host: 'mail.contoh.id',
      smtp_port: 25,
      smtp_security: 'none',
      signature_html: '',
      signature: '',
    });
    assert.deepEqual(problems, []);
  });
});

test('the signature editor keeps sanitised HTML and its text form', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    let sent = null;
    await page.route('**/invoke/save_account', async (route) => {
      sent = JSON.parse(route.request().postData());
      await route.fulfill({ contentType: 'application/json', body: '{"error":"stop"}' });
    });
    await page.goto(tv.url);
    await page.click('.welcome [data-action="add-account"]');
    for (const [n, v] of Object.entries({
      name: 'Budi',
      email: 'budi@contoh.id',
      password: 'pw',
      imap_host: 'imap.contoh.id',
      smtp_host: 'smtp.contoh.id',
    }))
      await page.fill(`input[name="${n}"]`, v);
    await page.$eval('.rte-area', (el) => {
      el.innerHTML =
        '<p><br></p><p>Salam,</p><p><b onclick="x()">Budi</b> <a href="javascript:alert(1)">web</a></p><script>1</script><p></p>';
    });
    await page.click('#acc-save');
    await page.waitForFunction(() => document.getElementById('acc-error')?.textContent === 'stop');
    assert.equal(sent.account.signature_html, '<p>Salam,</p><p><b>Budi</b> <a>web</a></p>');
    assert.equal(sent.account.signature, 'Salam,\nBudi web');
    assert.equal(sent.password, 'pw');
  });
});

test('toasts: text only, error toasts last twice as long, an action keeps a toast at least 6 s', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    await page.goto(tv.url);
    await page.waitForSelector('.welcome');
    // Removal times are taken inside the page, so a slow machine cannot
    // blur them.
    const r = await page.evaluate(async () => {
      const { showToast } = await import('/state.js');
      const root = document.getElementById('toast-root');
      const removed = {};
      const t0 = performance.now();
      new MutationObserver((muts) => {
        for (const m of muts)
          for (const n of m.removedNodes) removed[n.querySelector('.toast-text').textContent] = performance.now() - t0;
      }).observe(root, { childList: true });
      window.__ran = 0;
      showToast('<b>plain</b>', false, 300);
      showToast('error', true, 300);
      showToast('with action', false, 100, { label: 'Batal', run: () => (window.__ran += 1) });
      const shown = Array.from(root.querySelectorAll('.toast-text')).map((e) => e.textContent);
      const bold = root.querySelectorAll('b').length;
      while (!('error' in removed) && performance.now() - t0 < 5000) await new Promise((res) => setTimeout(res, 20));
      await new Promise((res) => setTimeout(res, 1000));
      return { shown, bold, removed };
    });
    assert.deepEqual(r.shown, ['<b>plain</b>', 'error', 'with action']);
    assert.equal(r.bold, 0, 'the text is never HTML');
    assert.ok(r.removed['<b>plain</b>'] >= 300, `plain toast removed after ${r.removed['<b>plain</b>']} ms`);
    assert.ok(r.removed.error >= 600, `error toast removed after ${r.removed.error} ms, twice its time`);
    assert.ok(r.removed['<b>plain</b>'] < r.removed.error, 'the plain toast goes first');
    assert.ok(!('with action' in r.removed), 'a toast with an action is still there after 1.6 s');
    await page.click('.toast-action');
    assert.equal(await page.evaluate(() => window.__ran), 1);
    assert.deepEqual(await toastTexts(page), [], 'clicking the action removes the toast');
  });
});

test('badges follow the counts', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    let counts = { inbox_unread: 0, prospect_unread: 0, followup_due: 0, auto_queued: 0, auto_failed: 0 };
    await page.route('**/invoke/counts', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: counts }) }),
    );
    await page.goto(tv.url);
    await page.waitForSelector('.welcome');
    const badge = async (id) =>
      page.$eval(`#${id}`, (el) => ({
        text: el.textContent,
        accent: el.classList.contains('accent'),
        plain: el.classList.contains('plain'),
        title: el.getAttribute('title'),
      }));
    const refresh = () => page.evaluate(async () => (await import('/shell.js')).refreshCounts());

    counts = { inbox_unread: 7, prospect_unread: 2, followup_due: 0, auto_queued: 3, auto_failed: 0 };
    await refresh();
    assert.equal((await badge('badge-inbox')).text, '7');
    assert.deepEqual(await badge('badge-followup'), {
      text: '3',
      accent: false,
      plain: true,
      title: '3 follow-up otomatis terjadwal',
    });

    counts = { inbox_unread: 0, prospect_unread: 0, followup_due: 1, auto_queued: 3, auto_failed: 2 };
    await refresh();
    assert.equal((await badge('badge-inbox')).text, '');
    assert.deepEqual(await badge('badge-followup'), {
      text: '3',
      accent: true,
      plain: false,
      title: '1 perlu follow-up manual, 2 follow-up otomatis gagal',
    });

    counts = { inbox_unread: 0, prospect_unread: 0, followup_due: 0, auto_queued: 0, auto_failed: 0 };
    await refresh();
    assert.equal((await badge('badge-followup')).text, '');
  });
});

test('a start that never finishes reloads the page once, and only once', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    // Every command hangs: the start can never finish.
    await page.route('**/invoke/**', () => {});
    let loads = 0;
    page.on('load', () => loads++);
    await page.goto(tv.url);
    await page.waitForTimeout(28000);
    assert.equal(loads, 2, 'one reload after 12 s, none after the second 12 s');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv-boot-reload')), '1');
  });
});

test('the signature logo: picked with the native dialog, embedded as data, refusals shown', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const dialogs = [];
    let answer = { ok: ['/home/uji/logo.png'] };
    await page.route('**/platform/open_dialog', async (route) => {
      dialogs.push(JSON.parse(route.request().postData()));
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
    });
    const asked = [];
    let image = { ok: 'data:image/png;base64,iVBORw0KGgo=' };
    await page.route('**/invoke/image_data_uri', async (route) => {
      asked.push(JSON.parse(route.request().postData()));
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(image) });
    });
    await page.goto(tv.url);
    await page.click('.welcome [data-action="add-account"]');
    await page.fill('input[name="name"]', 'Toko "Budi"');
    assert.equal(await page.getAttribute('[data-rte-extra="logo"]', 'title'), 'Sisipkan logo/gambar (maks 300 KB)');
    await page.click('[data-rte-extra="logo"]');
    await page.waitForSelector('.rte-area img');
    assert.deepEqual(dialogs, [
      {
        multiple: false,
        directory: false,
        title: 'Pilih logo',
        filters: [{ name: 'Gambar', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp'] }],
      },
    ]);
    assert.deepEqual(asked, [{ path: '/home/uji/logo.png' }]);
    const img = await page.$eval('.rte-area img', (i) => ({
      src: i.getAttribute('src'),
      width: i.getAttribute('width'),
      style: i.getAttribute('style'),
      alt: i.getAttribute('alt'),
    }));
    assert.deepEqual(img, {
      src: 'data:image/png;base64,iVBORw0KGgo=',
      width: '160',
      style: 'max-width:160px;height:auto',
      alt: 'Toko "Budi"',
    });

    // Cancelled: nothing asked, nothing inserted.
    answer = { ok: null };
    await page.click('[data-rte-extra="logo"]');
    await page.waitForTimeout(200);
    assert.equal(asked.length, 1);
    // The back end's refusal, unchanged.
    answer = { ok: ['/home/uji/besar.png'] };
    image = { error: 'Gambar terlalu besar (maks 300 KB).' };
    await page.click('[data-rte-extra="logo"]');
    await waitForToast(page, 'Gambar terlalu besar (maks 300 KB).');
    // No dialog without a window: the platform's text.
    answer = { error: 'Dialog tidak tersedia tanpa jendela.' };
    await page.click('[data-rte-extra="logo"]');
    await waitForToast(page, 'Dialog tidak tersedia tanpa jendela.');
    assert.equal(await page.locator('.rte-area img').count(), 1);
  });
});

test('deleting an account asks first, removes it and returns to the welcome screen', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    const id = await openWithOfflineAccount(tv, page, offlineAccount('Hapus Saya', 'hapus@contoh.test'));
    const entry = page.locator(`#account-nav [data-account="${id}"]`);
    await entry.click();
    await entry.click();
    await page.waitForSelector('[data-dialog="account"] [data-action="delete-account"]');

    const questions = [];
    page.once('dialog', (d) => {
      questions.push(d.message());
      d.dismiss();
    });
    await page.click('[data-action="delete-account"]');
    await page.waitForTimeout(200);
    assert.deepEqual(questions, ['Hapus akun ini dari Tarvelo? Email di server tidak ikut terhapus, hanya salinan lokal.']);
    assert.equal((await tv.invoke('list_accounts')).ok.length, 1, 'a "no" keeps the account');

    page.once('dialog', (d) => d.accept());
    await page.click('[data-action="delete-account"]');
    await page.waitForSelector('#main .welcome');
    assert.deepEqual((await tv.invoke('list_accounts')).ok, []);
    assert.equal(await page.locator('#account-nav [data-account]').count(), 0);
    assert.equal(await page.locator('#modal-root [role="dialog"]').count(), 0);
    assert.equal(await page.locator('.sidebar [data-view="inbox"].active').count(), 1, 'back on the inbox view');
  });
});

const PAGES = [
  ['outbox', 'Draf & Terjadwal', 'list_drafts', {}],
  ['pipeline', 'Pipeline outreach', 'list_outreach', {}],
  ['followup', 'Follow-up', 'list_followups', {}],
  ['report', 'Laporan outreach', 'outreach_report', { since: null, campaign: null }],
  ['templates', 'Template', 'list_templates', {}],
];

test('the mail list and the pages, each drawn by its own module', async (t) => {
  await withApp(t, async ({ tv, page, problems }) => {
    const asked = [];
    const rows = (from, n) =>
      Array.from({ length: n }, (_, i) => ({ id: from + i, folder: 'inbox', from_name: `Pengirim ${from + i}`, subject: `Subjek ${from + i}`, date: 1700000000, seen: true }));
    await page.route('**/invoke/list_messages', async (route) => {
      const args = JSON.parse(route.request().postData());
      asked.push(args);
      const ok = args.offset === 0 ? rows(1, 60) : rows(61, 5);
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok }) });
    });
    await openWithOfflineAccount(tv, page);
    await page.waitForSelector('#msg-list .msg-row');
    assert.equal(await page.textContent('.list-title'), 'Kotak Masuk');
    assert.equal(await page.locator('#msg-list .msg-row').count(), 60);

    // Filter chips, rows and paging are the mail view's own click entries.
    await page.click('[data-filter="unread"]');
    await page.waitForFunction(() => document.querySelector('[data-filter="unread"]').classList.contains('active'));
    await page.waitForSelector('#msg-list .msg-row');
    assert.equal(asked.at(-1).filter, 'unread');
    await page.click('[data-msg="2"] .msg-subject');
    assert.deepEqual(await page.$$eval('#msg-list .msg-item.selected', (els) => els.map((e) => e.dataset.row)), ['2']);
    const before = asked.length;
    await page.click('[data-action="more"]');
    await page.waitForFunction(() => document.querySelectorAll('#msg-list .msg-row').length === 65);
    assert.equal(asked.length, before + 1);
    assert.equal(asked.at(-1).offset, 60);
    assert.equal(await page.locator('[data-action="more"]').count(), 0, 'a short page ends the paging');

    // The pages show the back end's own answer while their command fails.
    for (const [view, title, command, args] of PAGES) {
      const answer = await tv.invoke(command, args);
      await page.click(`.sidebar [data-view="${view}"]`);
      await page.waitForSelector(`#main [data-page="${view}"]`);
      assert.equal(await page.textContent('#main .page-head h1'), title);
      if (typeof answer.error === 'string') {
        await page.waitForSelector('#page-body .notice.error');
        assert.equal(await page.textContent('#page-body .notice.error'), answer.error, view);
      } else {
        assert.equal(await page.locator('#page-body .notice').count(), 0, view);
      }
    }
    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});

test('a view module registers its render, click entries, actions and keys; dialogs close through their part', async (t) => {
  await withApp(t, async ({ tv, page, problems }) => {
    await openWithOfflineAccount(tv, page);
    const refused = await page.evaluate(async () => {
      const reg = await import('/registry.js');
      const shell = await import('/shell.js');
      window.__log = [];
      const log = (x) => window.__log.push(x);
      reg.registerView('uji', {
        render(main) {
          main.innerHTML =
            '<div id="uji"><button data-action="uji-act">a</button><button data-uji="b"><span>b</span></button>' +
            '<div data-uji="luar"><button data-action="uji-act">dalam</button></div>' +
            '<button data-action="tidak-ada">c</button></div>';
          log('render');
        },
        onKey: (ev) => log('key:' + ev.key),
      });
      reg.registerAction('uji-act', (el) => log('action:' + el.textContent));
      reg.onClick('[data-uji]', (el) => log('click:' + el.getAttribute('data-uji')));
      reg.registerPart('ujidlg', {
        close: () => {
          log('close');
          document.getElementById('modal-root').innerHTML = '';
        },
      });
      shell.openView('uji');
      // A second claim on a name is a fault of the modules.
      const claims = [
        () => reg.registerView('uji', { render() {} }),
        () => reg.registerAction('uji-act', () => {}),
        () => reg.onClick('[data-uji]', () => {}),
        () => reg.registerPart('ujidlg', {}),
        () => reg.registerView('lain', { render() {}, on: { 'tidak-ada': () => {} } }),
        () => reg.registerView('tanpa-render', {}),
      ];
      return claims.map((f) => {
        try {
          f();
          return false;
        } catch {
          return true;
        }
      });
    });
    assert.deepEqual(refused, [true, true, true, true, true, true]);
    const log = () => page.evaluate(() => window.__log.splice(0));
    assert.deepEqual(await log(), ['render']);

    await page.click('#uji [data-action="uji-act"] >> nth=0');
    await page.click('#uji [data-uji="b"] span');
    await page.click('#uji [data-uji="luar"] button'); // the innermost entry wins
    await page.click('#uji [data-action="tidak-ada"]'); // nobody registered it: nothing
    await page.keyboard.press('j');
    assert.deepEqual(await log(), ['action:a', 'click:b', 'action:dalam', 'key:j']);

    // A part or method nobody registered does nothing.
    assert.equal(
      await page.evaluate(async () => {
        const reg = await import('/registry.js');
        return [reg.callPart('tidak-ada', 'open'), reg.callPart('settings', 'tidak-ada'), reg.hasPartMethod('tidak-ada', 'open')];
      }).then((r) => JSON.stringify(r)),
      JSON.stringify([null, null, false]),
    );
    assert.equal(await page.locator('#modal-root > *').count(), 0);

    // An open dialog takes the keys; its part closes it.
    const openDialog = (name) =>
      page.evaluate((n) => {
        document.getElementById('modal-root').innerHTML = `<div data-dialog="${n}"><button data-close>x</button></div>`;
      }, name);
    await openDialog('ujidlg');
    await page.keyboard.press('j');
    await page.keyboard.press('Escape');
    await openDialog('ujidlg');
    await page.click('#modal-root [data-close]');
    assert.deepEqual(await log(), ['close', 'close']);
    // A dialog without a part of its own is simply removed.
    await openDialog('lain');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modal-root > *').count(), 0);
    assert.deepEqual(await log(), []);
    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});
