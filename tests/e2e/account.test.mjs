// Adding, editing and using a real account through the account editor,
// against the harness's Dovecot, SMTP server and keyring.
//
// Parts of this journey depend on commands that are built elsewhere: each
// step checks that the back end has them and is skipped, with the reason,
// until they exist.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, requirePeers, deliverMail, waitForToast, harnessAccount } from './lib/harness.mjs';

const USER = 'bob@example.test';

function message(subject, from = 'Prospek Uji <prospek@contoh.test>') {
  const id = crypto.randomUUID();
  return (
    `From: ${from}\r\nTo: ${USER}\r\nSubject: ${subject}\r\n` +
    `Message-ID: <${id}@e2e.example.test>\r\nDate: ${new Date().toUTCString().replace('GMT', '+0000')}\r\n` +
    'Content-Type: text/plain; charset=utf-8\r\n\r\nHalo dari uji ujung ke ujung.\r\n'
  );
}

async function fillAccount(page, peers, password) {
  await page.fill('input[name="name"]', 'Bob Uji');
  await page.fill('input[name="email"]', USER);
  await page.press('input[name="email"]', 'Tab');
  await page.fill('input[name="password"]', password);
  await page.fill('input[name="imap_host"]', peers.TV_IMAP_HOST);
  await page.fill('input[name="imap_port"]', String(peers.TV_IMAPS_PORT));
  await page.selectOption('select[name="imap_security"]', 'ssl');
  await page.fill('input[name="smtp_host"]', peers.TV_SMTP_HOST);
  await page.fill('input[name="smtp_port"]', String(peers.TV_SMTP_TLS_PORT));
  await page.selectOption('select[name="smtp_security"]', 'ssl');
}

const accountRecord = (peers, id = 0) => harnessAccount(peers, USER, 'Bob Uji', { id });

test('an account is added through the editor against the real servers and its inbox is shown', async (t) => {
  const peers = requirePeers(t);
  if (!peers) return;
  const dirRecord = { file: '' };
  await withApp(
    t,
    async ({ tv, dir, page, problems }) => {
      dirRecord.file = path.join(dir, 'desktop-record.jsonl');
      if (!(await tv.hasCommand('save_account'))) {
        t.skip('the back end has no save_account command yet ("Command save_account not found")');
        return;
      }
      const password = peers.users[USER];
      const firstSubject = `Uji e2e ${crypto.randomUUID()}`;
      deliverMail(peers, USER, message(firstSubject));

      await page.goto(tv.url);
      await page.click('.welcome [data-action="add-account"]');

      // A wrong password: the back end's own refusal, unchanged, in the editor.
      await fillAccount(page, peers, password + '-salah');
      const refusal = await tv.invoke('save_account', { account: accountRecord(peers), password: password + '-salah' });
      assert.equal(typeof refusal.error, 'string', 'the servers refuse a wrong password');
      await page.click('#acc-save');
      await page.waitForFunction(() => document.getElementById('acc-error')?.textContent !== '', null, { timeout: 30000 });
      assert.equal(await page.textContent('#acc-error'), refusal.error);
      assert.equal(await page.textContent('#acc-save'), 'Tes & simpan');
      assert.deepEqual((await tv.invoke('list_accounts')).ok, [], 'nothing stored');

      // The right one: tested, stored, and the inbox of the new account opens.
      await page.fill('input[name="password"]', password);
      const saving = page.click('#acc-save');
      await page.waitForFunction(() => document.getElementById('acc-save')?.textContent === 'Mengetes koneksi…');
      await saving;
      await waitForToast(page, 'Akun tersambung. Mengambil email…', 30000);
      assert.equal(await page.locator('#modal-root [role="dialog"]').count(), 0, 'the editor closed');
      const accounts = (await tv.invoke('list_accounts')).ok;
      assert.equal(accounts.length, 1);
      assert.equal(accounts[0].email, USER);
      assert.equal(JSON.stringify(accounts[0]).includes(password), false, 'the password is not in the account');
      const entry = page.locator(`#account-nav [data-account="${accounts[0].id}"]`);
      assert.equal(await entry.locator('.acc-email').textContent(), USER);
      assert.ok(await entry.evaluate((el) => el.classList.contains('open')), 'the new account is the open one');
      // Its inbox is the view: the list is titled, and once its folders are
      // known the folder is marked in the sidebar.
      assert.equal(await page.textContent('.list-title'), 'Kotak Masuk');
      await page.waitForSelector('#account-nav .folder.active', { timeout: 60000 });
      assert.equal(await page.textContent('#account-nav .folder.active .folder-name'), 'Kotak Masuk');
      assert.equal(await page.textContent('.list-title'), 'Kotak Masuk');

      await t.test('its inbox shows the delivered mail', async (st) => {
        if (!(await tv.hasCommand('sync_all'))) {
          st.skip('the back end has no sync_all command yet');
          return;
        }
        await page.waitForSelector(`#msg-list .msg-row:has-text("${firstSubject}")`, { timeout: 60000 });
        const row = page.locator(`#msg-list .msg-row:has-text("${firstSubject}")`);
        assert.equal(await row.locator('.msg-from').textContent(), 'Prospek Uji');
        assert.match(await page.textContent('#sync-status'), /^Terakhir sinkron \d\d\.\d\d/);
      });

      await t.test('editing keeps the stored password', async () => {
        await entry.click(); // the open account again: its editor
        await page.waitForSelector('[data-dialog="account"]');
        assert.equal(await page.textContent('[data-dialog="account"] h2'), 'Edit akun');
        let sentPassword;
        await page.route('**/invoke/save_account', async (route) => {
          sentPassword = JSON.parse(route.request().postData()).password;
          await route.continue();
        });
        await page.fill('input[name="name"]', 'Bob Diperbarui');
        await page.click('#acc-save');
        await waitForToast(page, 'Akun diperbarui.', 30000);
        assert.equal(sentPassword, null, 'an empty password field sends null');
        assert.equal((await tv.invoke('list_accounts')).ok[0].name, 'Bob Diperbarui');
      });

      await t.test('new mail arriving in the background reaches the page', async (st) => {
        if (!(await tv.hasCommand('sync_all'))) {
          st.skip('the back end has no synchronisation yet');
          return;
        }
        await page.evaluate(() => {
          document.hasFocus = () => false;
        });
        await page.evaluate(async () => {
          window.__bg = [];
          (await import('/platform.js')).listen('background-mail', (p) => window.__bg.push(p));
        });
        // The account's IDLE watcher starts on the supervisor's next round,
        // and only mail that arrives while it waits in IDLE sets it off: a
        // new mail is delivered every 15 s until one is announced.
        const subjects = [];
        let payload = null;
        let subject = null;
        for (let round = 0; round < 6 && !payload; round++) {
          subjects.push(`Latar belakang ${crypto.randomUUID()}`);
          deliverMail(peers, USER, message(subjects.at(-1), 'Balasan Prospek <balas@contoh.test>'));
          const deadline = Date.now() + 15000;
          while (Date.now() < deadline && !payload) {
            const seen = await page.evaluate(() => window.__bg);
            for (const p of seen) {
              const hit = Array.isArray(p) && p.find((m) => subjects.includes(m.subject));
              if (hit) {
                payload = p;
                subject = hit.subject;
              }
            }
            if (!payload) await new Promise((r) => setTimeout(r, 250));
          }
        }
        assert.ok(payload, 'a "background-mail" event announced one of the delivered mails within 90 s');
        assert.ok(payload.every((m) => typeof m.id === 'number' && typeof m.from === 'string'), JSON.stringify(payload));
        await page.waitForSelector(`#msg-list .msg-row:has-text("${subject}")`, { timeout: 30000 });

        const platformReady = await tv.request('POST', '/platform/version', {
          headers: { Host: `127.0.0.1:${tv.port}`, Authorization: `Bearer ${tv.token}`, 'Content-Type': 'application/json' },
          body: '{}',
        });
        if (platformReady.status !== 200) {
          st.diagnostic('the native platform operations are not built yet: the notification is not checked');
          return;
        }
        const deadline = Date.now() + 10000;
        let lines = [];
        while (Date.now() < deadline) {
          lines = fs.existsSync(dirRecord.file)
            ? fs.readFileSync(dirRecord.file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
            : [];
          if (lines.some((l) => l.op === 'notify' && l.body === subject)) break;
          await new Promise((r) => setTimeout(r, 200));
        }
        const note = lines.find((l) => l.op === 'notify' && l.body === subject);
        assert.ok(note, `a notification for the new mail was recorded: ${JSON.stringify(lines)}`);
        assert.equal(note.sound, 'Mail');
      });

      const unexpected = problems.filter((p) => !/Failed to load resource/.test(p));
      assert.deepEqual(unexpected, []);
    },
    {
      // The program trusts the harness CA; the test build records desktop
      // notifications in a file instead of showing them.
      extraEnv: (dir) => ({
        SSL_CERT_FILE: peers.TV_CA_FILE,
        TARVELO_TEST_RECORD: path.join(dir, 'desktop-record.jsonl'),
      }),
    },
  );
});
