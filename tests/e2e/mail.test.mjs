// The mail list views and the message actions in the browser, against the
// harness's Dovecot with one real account (carol; no other file of the suite
// uses her, so her folders are this file's own and its tests run in order).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { waitForToast, toastTexts, eventually, withApp, requirePeers, setAccountImapPort } from './lib/harness.mjs';
import { Mailbox, withMailboxOf, plainMail, artifactPath } from './lib/mailbox.mjs';

export const USER = 'carol@example.test';

// Runs fn with carol's folders emptied, `prepare(box)` delivering her mail,
// the account stored in a fresh tarvelo and the page open on her inbox.
export const withMailbox = (t, prepare, fn, opts = {}) => withMailboxOf(t, USER, prepare, fn, opts);

// The list_messages and message_action requests the page makes.
export function recordCommands(page) {
  const calls = [];
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/invoke\/(.+)$/);
    if (m && ['list_messages', 'message_action', 'mark_all_read', 'get_message'].includes(m[1]))
      calls.push({ name: m[1], args: JSON.parse(r.postData() || '{}') });
  });
  return calls;
}

const rowSubjects = (page) => page.$$eval('#msg-list .msg-item .msg-subject', (els) => els.map((e) => e.textContent));
const rowOf = (page, subject) => page.locator('#msg-list .msg-item', { hasText: subject });
const selectedCount = (page) => page.$$eval('#msg-list .msg-item .sel:checked', (els) => els.length);

test('list, read and unread rows, heading, search with paging and selection with Shift and Ctrl', async (t) => {
  const word = `Halaman${crypto.randomUUID().slice(0, 8)}`;
  const base = Date.now() - 3600 * 1000;
  await withMailbox(
    t,
    (box) => {
      for (let i = 0; i < 65; i++) {
        const n = String(i).padStart(2, '0');
        box.deliver(plainMail(USER, `${word} surat ${n}`, { date: new Date(base + i * 1000) }));
      }
      box.deliver(plainMail(USER, 'Sudah dibaca', { date: new Date(base + 100000) }));
      box.deliver(plainMail(USER, 'Belum dibaca', { date: new Date(base + 101000) }));
      box.markSeen('INBOX', 'Sudah dibaca');
    },
    async ({ page, box, accountId, problems }) => {
      const calls = recordCommands(page);
      assert.equal(await page.textContent('.list-title'), 'Kotak Masuk');

      // Read and unread mail look different.
      const weight = (s) => rowOf(page, s).locator('.msg-subject').evaluate((e) => getComputedStyle(e).fontWeight);
      assert.equal(await weight('Sudah dibaca'), '400');
      assert.equal(await weight('Belum dibaca'), '700');
      assert.equal(await rowOf(page, 'Sudah dibaca').locator('[data-toggle-read]').getAttribute('title'), 'Tandai belum dibaca (U)');
      assert.equal(await rowOf(page, 'Belum dibaca').locator('[data-toggle-read]').getAttribute('title'), 'Tandai dibaca (Shift+I)');

      // The account's INBOX takes the folder label as its heading too.
      await page.click(`#account-nav [data-account="${accountId}"]`);
      await page.waitForSelector('#account-nav .folder.active');
      assert.equal(await page.textContent('.list-title'), 'Kotak Masuk');
      assert.equal(await page.textContent('#account-nav .folder.active .folder-name'), 'Kotak Masuk');
      await page.waitForSelector('#msg-list .msg-item');
      assert.equal(await page.textContent('.list-title'), 'Kotak Masuk');

      // Search: one page of 60, then the rest.
      await page.fill('#list-search', word);
      await page.waitForFunction(
        (w) => {
          const rows = Array.from(document.querySelectorAll('#msg-list .msg-item .msg-subject'));
          return rows.length === 60 && rows.every((r) => r.textContent.startsWith(w));
        },
        word,
      );
      assert.equal(await page.locator('[data-action="more"]').textContent(), 'Muat lebih banyak');
      const first = calls.filter((c) => c.name === 'list_messages').at(-1).args;
      assert.deepEqual(
        { query: first.query, limit: first.limit, offset: first.offset, folder: first.folder, mailbox: first.mailbox },
        { query: word, limit: 60, offset: 0, folder: 'mailbox', mailbox: 'INBOX' },
      );
      const subjects = await rowSubjects(page);
      assert.equal(subjects[0], `${word} surat 64`, 'newest first');

      // Selection: a checkbox, then Shift on another selects the range.
      const tick = (i) => page.locator('#msg-list .msg-item .sel').nth(i);
      await tick(1).click();
      await tick(4).click({ modifiers: ['Shift'] });
      assert.equal(await selectedCount(page), 4);
      assert.equal(await page.textContent('#bulk-bar .bulk-count'), '4 dipilih');
      // Ctrl on a row toggles it; Shift on a row selects from the anchor.
      const row = (i) => page.locator('#msg-list .msg-item .msg-row').nth(i);
      await row(7).click({ modifiers: ['Control'] });
      assert.equal(await selectedCount(page), 5);
      await row(9).click({ modifiers: ['Shift'] });
      assert.equal(await selectedCount(page), 7, 'rows 7 to 9 join rows 1 to 4');
      await row(7).click({ modifiers: ['Control'] });
      assert.equal(await selectedCount(page), 6);
      assert.equal(await page.locator('#reader .reader-inner').count(), 0, 'selecting opens nothing');
      // Ctrl+A selects every loaded row; Escape clears.
      await page.locator('#msg-list').click({ position: { x: 1, y: 1 } }).catch(() => {});
      await page.keyboard.press('Control+a');
      assert.equal(await selectedCount(page), 60);
      await page.keyboard.press('Escape');
      assert.equal(await selectedCount(page), 0);
      assert.equal(await page.isHidden('#bulk-bar'), true);
      // Pilih semua / Batal in the bulk bar.
      await tick(0).click();
      await page.click('[data-bulk="all"]');
      assert.equal(await selectedCount(page), 60);
      await page.click('[data-bulk="none"]');
      assert.equal(await selectedCount(page), 0);

      // Two rows hidden by an action: the next page starts after them.
      await tick(0).click();
      await tick(1).click();
      await page.click('[data-bulk="archive"]');
      await waitForToast(page, '2 email diarsipkan.');
      await page.click('[data-action="more"]');
      await page.waitForFunction(() => document.querySelectorAll('#msg-list .msg-item').length === 63);
      const more = calls.filter((c) => c.name === 'list_messages').at(-1).args;
      assert.equal(more.offset, 60, 'offset = 58 loaded + 2 hidden');
      assert.equal(await page.locator('[data-action="more"]').count(), 0);
      // Undo within the six seconds: nothing reaches the server.
      const undo = page.locator('#toast-root .toast', { hasText: '2 email diarsipkan.' }).locator('.toast-action');
      assert.equal(await undo.textContent(), 'Batal');
      await undo.click();
      await waitForToast(page, 'Dibatalkan.');
      await page.waitForFunction(() => document.querySelectorAll('#msg-list .msg-item').length === 60);
      await page.waitForTimeout(6500);
      assert.equal(calls.filter((c) => c.name === 'message_action').length, 0, 'no action was sent');
      assert.equal(box.subjects('INBOX', word).length, 65, 'the server still has every mail in INBOX');
      assert.equal(box.subjects('Archive', word).length, 0);

      await page.fill('#list-search', '');
      await page.waitForFunction(() => document.querySelectorAll('#msg-list .msg-item').length === 60);
      await page.screenshot({ path: artifactPath('mail-list.png') });

      // Opening an unread mail: the global "Kotak Masuk" badge and the
      // account's own "Kotak Masuk" badge both count it read.
      const badges = () =>
        page.evaluate(() => [
          document.getElementById('badge-inbox').textContent,
          document.querySelector('#account-nav [data-mailbox="INBOX"] .badge')?.textContent ?? '',
        ]);
      await eventually(async () => (await badges()).join() === '66,66', 'both badges count 66 unread');
      await rowOf(page, 'Belum dibaca').locator('.msg-row').click();
      await page.waitForSelector('#reader .reader-inner');
      await eventually(async () => (await badges()).join() === '65,65', 'both badges count 65 after the opening', 10000);
      const unexpected = problems.filter((p) => !/Failed to load resource/.test(p));
      assert.deepEqual(unexpected, []);
    },
  );
});

test('a folder opened for the first time shows its mail once its synchronisation stored it', async (t) => {
  const w = `Arsip${crypto.randomUUID().slice(0, 8)}`;
  await withMailbox(
    t,
    (box) => {
      box.deliver(plainMail(USER, `${w} di kotak masuk`));
      // Mail that is only in Archive on the server, never synchronised.
      box.append('Archive', plainMail(USER, `${w} lama di arsip`));
    },
    async ({ page, accountId }) => {
      await page.click(`#account-nav [data-account="${accountId}"]`);
      await page.waitForSelector('#account-nav [data-mailbox="Archive"]');
      // Every text the list shows from here on.
      await page.evaluate(() => {
        window.__listTexts = [];
        new MutationObserver(() => {
          const list = document.getElementById('msg-list');
          if (list) window.__listTexts.push(list.textContent);
        }).observe(document.getElementById('main'), { childList: true, subtree: true, characterData: true });
      });
      await page.click('#account-nav [data-mailbox="Archive"]');
      assert.equal(await page.textContent('.list-title'), 'Arsip');
      // Shown without leaving the folder: the page reloads the list after
      // the folder's synchronisation, whatever number it answered.
      await page.waitForSelector(`#msg-list .msg-item:has-text("${w} lama di arsip")`, { timeout: 20000 });
      const texts = await page.evaluate(() => window.__listTexts);
      assert.ok(texts.includes('Mengambil email dari server…'), `a loading state while it ran: ${JSON.stringify(texts)}`);
      assert.ok(
        !texts.includes('Belum ada email. Klik tombol sinkron kalau baru menambah akun.'),
        'never "no mail" while the first synchronisation ran',
      );
    },
  );
});

test('a synchronisation with the server stopped says "Sinkron gagal" and marks the account until one succeeds', async (t) => {
  const peers = requirePeers(t);
  if (!peers) return;
  const box = new Mailbox(peers, USER);
  box.clear();
  await withApp(
    t,
    async ({ tv, page }) => {
      const id = await box.addTo(tv);
      // The account's IMAP server is not there (nothing listens on port 1).
      await tv.stop();
      setAccountImapPort(tv, id, 1);
      await tv.start();
      await page.goto(tv.url);
      const entry = page.locator(`#account-nav [data-account="${id}"]`);
      const status = () => page.textContent('#sync-status');
      // The synchronisation is over when the status line tells how it ended.
      const syncOver = () =>
        page.waitForFunction(
          () =>
            /^(Sinkron gagal|Terakhir sinkron)/.test(document.getElementById('sync-status').textContent) &&
            !document.querySelector('.sync-icon.spin'),
          null,
          { timeout: 30000 },
        );
      await syncOver();
      assert.equal(await status(), 'Sinkron gagal');
      assert.ok(await entry.evaluate((e) => e.classList.contains('failing')), 'the account is marked');
      const errors = () =>
        page.$$eval('#toast-root .toast.error .toast-text', (els) => els.map((e) => e.textContent));
      assert.equal((await errors()).length, 1);
      assert.ok((await errors())[0].startsWith(`${USER}: `), (await errors())[0]);

      // Again, and once more from its folder: still one error toast for it.
      await page.click('.list-head [data-action="sync"]');
      await syncOver();
      assert.equal(await status(), 'Sinkron gagal');
      assert.equal((await errors()).length, 1, 'the repeated failure replaced the first toast');
      await entry.click();
      await eventually(
        async () => (await errors()).length === 1 && !(await errors())[0].startsWith(`${USER}: `),
        "the folder's failure takes the place of the account's toast",
        5000,
      );
      assert.equal((await errors()).length, 1);
      assert.ok(await entry.evaluate((e) => e.classList.contains('failing')));

      // The server back: the next synchronisation succeeds and lifts the mark.
      const saved = await tv.invoke('save_account', { account: { ...box.record(), id }, password: null });
      assert.equal(saved.error, undefined, `the account is repaired: ${saved.error}`);
      await page.click('.list-head [data-action="sync"]');
      await syncOver();
      assert.match(await status(), /^Terakhir sinkron \d\d\.\d\d/);
      assert.equal(await entry.evaluate((e) => e.classList.contains('failing')), false, 'the mark is gone');
    },
    { extraEnv: () => ({ SSL_CERT_FILE: peers.TV_CA_FILE }) },
  );
});

const idOf = async (page, subject) => Number(await rowOf(page, subject).getAttribute('data-row'));
const actionsSent = (calls) => calls.filter((c) => c.name === 'message_action').map((c) => c.args);

test('archive waits six seconds then reaches the server; trash, and deletion for good after a question', async (t) => {
  const w = `Aksi${crypto.randomUUID().slice(0, 8)}`;
  await withMailbox(
    t,
    (box) => {
      for (const s of ['arsip satu', 'arsip dua', 'buang dua']) box.deliver(plainMail(USER, `${w} ${s}`));
    },
    async ({ page, box }) => {
      const calls = recordCommands(page);
      const one = await idOf(page, `${w} arsip satu`);
      await rowOf(page, `${w} arsip satu`).locator('.msg-row').click();
      await page.waitForSelector('#reader .reader-inner');
      await page.keyboard.press('e');
      await waitForToast(page, '1 email diarsipkan.');
      assert.equal(await page.textContent('#reader'), 'Pilih email untuk dibaca.', 'the reader empties');
      assert.equal(await rowOf(page, `${w} arsip satu`).count(), 0, 'the row is hidden');
      assert.deepEqual(actionsSent(calls), [], 'nothing is sent during the six seconds');
      assert.equal(box.subjects('INBOX', `${w} arsip satu`).length, 1);
      await eventually(() => actionsSent(calls).length === 1, 'the archive is carried out', 9000);
      assert.deepEqual(actionsSent(calls)[0], { ids: [one], action: 'archive', target: null });
      await eventually(() => box.subjects('Archive', `${w} arsip satu`).length === 1, 'the mail is in Archive on the server');
      assert.equal(box.subjects('INBOX', `${w} arsip satu`).length, 0);

      // A second action within the six seconds carries out the first at once.
      await rowOf(page, `${w} arsip dua`).locator('.sel').click();
      await page.keyboard.press('e');
      await waitForToast(page, '1 email diarsipkan.');
      await rowOf(page, `${w} buang dua`).locator('.sel').click();
      await page.keyboard.press('Delete');
      await waitForToast(page, '1 email dipindah ke Sampah.');
      await eventually(() => actionsSent(calls).length === 2, 'the archive goes out when the trash starts', 2000);
      assert.equal(actionsSent(calls)[1].action, 'archive');
      await eventually(() => actionsSent(calls).length === 3, 'the trash is carried out', 9000);
      assert.equal(actionsSent(calls)[2].action, 'trash');
      await eventually(() => box.subjects('Trash', `${w} buang dua`).length === 1, 'the mail is in Trash');

      // In the trash a delete asks first, and is for good.
      await page.click('#account-nav [data-account]');
      await page.click('#account-nav [data-mailbox="Trash"]');
      assert.equal(await page.textContent('.list-title'), 'Sampah');
      await page.waitForSelector(`#msg-list .msg-item:has-text("${w} buang dua")`, { timeout: 30000 });
      await rowOf(page, `${w} buang dua`).locator('.sel').click();
      assert.equal(await page.textContent('[data-bulk="trash"]'), 'Hapus permanen');
      const questions = [];
      page.once('dialog', (d) => {
        questions.push(d.message());
        d.dismiss();
      });
      await page.keyboard.press('Delete');
      await page.waitForTimeout(300);
      assert.deepEqual(questions, ['Hapus permanen 1 email? Tindakan ini tidak bisa dibatalkan.']);
      assert.equal(actionsSent(calls).length, 3, 'a "no" deletes nothing');
      page.once('dialog', (d) => d.accept());
      await page.click('[data-bulk="trash"]');
      await waitForToast(page, '1 email dihapus permanen.', 30000);
      assert.equal(actionsSent(calls).length, 4);
      assert.equal(box.subjects('Trash', `${w} buang dua`).length, 0, 'gone from the server');
      await page.waitForFunction((s) => !document.querySelector('#msg-list').textContent.includes(s), `${w} buang dua`);
    },
  );
});

test('keys: read, unread, trash with #, mark all read with undo; and the context menu', async (t) => {
  const w = `Kunci${crypto.randomUUID().slice(0, 8)}`;
  const base = Date.now() - 600000;
  await withMailbox(
    t,
    (box) => {
      ['satu', 'dua', 'tiga', 'empat'].forEach((s, i) =>
        box.deliver(plainMail(USER, `${w} ${s}`, { date: new Date(base + i * 1000) })),
      );
    },
    async ({ page, box }) => {
      const calls = recordCommands(page);
      const seenOf = (s) => rowOf(page, s).evaluate((e) => e.classList.contains('seen'));
      const serverSeen = (s) => box.subjects('INBOX', s)[0]?.seen;

      // Opening a row opens its thread and (read mode "now") marks it read.
      await rowOf(page, `${w} satu`).locator('.msg-row').click();
      await page.waitForSelector('#reader .reader-inner');
      assert.equal(await page.textContent('#reader .reader-subject'), `${w} satu`);
      assert.equal(await page.textContent('#reader .thread-count'), '1 email dalam percakapan');
      assert.ok(await rowOf(page, `${w} satu`).evaluate((e) => e.classList.contains('selected')));
      assert.equal(await seenOf(`${w} satu`), true);
      await eventually(() => serverSeen(`${w} satu`) === true, 'read on the server');
      assert.equal(await page.textContent('[data-action="toggle-read-msg"]'), 'Tandai belum dibaca');

      // "u" and Shift+I on the open message: no toast for one message.
      await page.keyboard.press('u');
      assert.equal(await seenOf(`${w} satu`), false, 'unread at once');
      assert.equal(await page.textContent('[data-action="toggle-read-msg"]'), 'Tandai dibaca');
      await eventually(() => serverSeen(`${w} satu`) === false, 'unread on the server');
      await page.keyboard.press('Shift+I');
      assert.equal(await seenOf(`${w} satu`), true);
      await eventually(() => serverSeen(`${w} satu`) === true, 'read again on the server');
      assert.deepEqual(await toastTexts(page), [], 'one message marks quietly');

      // Two selected: a toast.
      await rowOf(page, `${w} dua`).locator('.sel').click();
      await rowOf(page, `${w} tiga`).locator('.sel').click();
      await page.keyboard.press('Shift+I');
      await waitForToast(page, '2 email ditandai dibaca.');
      assert.equal(await selectedCount(page), 0, 'the selection is cleared');

      // "#" moves to the trash with undo.
      const four = await idOf(page, `${w} empat`);
      await rowOf(page, `${w} empat`).locator('.sel').click();
      await page.keyboard.press('#');
      const toast = await waitForToast(page, '1 email dipindah ke Sampah.');
      await (await toast.$('.toast-action')).click();
      await waitForToast(page, 'Dibatalkan.');
      await page.waitForSelector(`#msg-list .msg-item[data-row="${four}"]`);

      // Shift+Escape: all read, with an undo that makes exactly them unread.
      await page.keyboard.press('Shift+Escape');
      const undoAll = page
        .locator('#toast-root .toast', { hasText: '1 email ditandai dibaca.' })
        .locator('.toast-action', { hasText: 'Batal' });
      await undoAll.waitFor({ timeout: 20000 });
      const marked = calls.filter((c) => c.name === 'mark_all_read').map((c) => c.args);
      assert.deepEqual(marked, [{ folder: 'inbox', accountId: null, mailbox: null, filter: null }]);
      assert.equal(await seenOf(`${w} empat`), true);
      await eventually(() => serverSeen(`${w} empat`) === true, 'all read on the server');
      await undoAll.click();
      await waitForToast(page, 'Dikembalikan ke belum dibaca.', 20000);
      await page.waitForFunction((id) => document.querySelector(`[data-row="${id}"]`)?.classList.contains('unseen'), four);
      await eventually(() => serverSeen(`${w} empat`) === false && serverSeen(`${w} satu`) === true, 'only those two unread again');

      // The context menu of one row.
      await rowOf(page, `${w} dua`).locator('.msg-row').click({ button: 'right' });
      const items = () => page.$$eval('.ctx-menu .ctx-item', (els) => els.map((e) => `${e.firstElementChild.textContent}|${e.disabled ? 'off' : 'on'}`));
      assert.deepEqual(await items(), ['Balas|on', 'Tandai belum dibaca|on', 'Arsipkan|on', 'Hapus|on', 'Lacak sebagai prospek|on']);
      const focused = () => page.evaluate(() => document.activeElement?.firstElementChild?.textContent);
      assert.equal(await focused(), 'Balas');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(), 'Tandai belum dibaca');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(), 'Lacak sebagai prospek', 'the focus wraps');
      await page.keyboard.press('e');
      assert.equal(await rowOf(page, `${w} dua`).count(), 1, 'keys do nothing while the menu is open');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.ctx-menu').count(), 0);

      // Several selected: the menu acts on all of them.
      await rowOf(page, `${w} dua`).locator('.sel').click();
      await rowOf(page, `${w} tiga`).locator('.sel').click();
      await rowOf(page, `${w} tiga`).locator('.msg-row').click({ button: 'right' });
      assert.equal(await page.textContent('.ctx-menu .ctx-head'), '2 email dipilih');
      assert.deepEqual(await items(), ['Balas|off', 'Tandai belum dibaca|on', 'Arsipkan|on', 'Hapus|on', 'Lacak sebagai prospek|off']);
      await page.mouse.click(5, 5);
      assert.equal(await page.locator('.ctx-menu').count(), 0, 'a press outside closes it');
      await rowOf(page, `${w} tiga`).locator('.msg-row').click({ button: 'right' });
      await page.click('.ctx-menu [data-ctx="unread"]');
      await waitForToast(page, '2 email ditandai belum dibaca.');
      await eventually(() => serverSeen(`${w} dua`) === false && serverSeen(`${w} tiga`) === false, 'unread on the server');

      // Tracking from the menu.
      await rowOf(page, `${w} dua`).locator('.msg-row').click({ button: 'right' });
      await page.click('.ctx-menu [data-ctx="track"]');
      await waitForToast(page, 'Percakapan dilacak sebagai prospek.');
      await page.waitForSelector(`#msg-list .msg-item:has-text("${w} dua") .pill`);
      await rowOf(page, `${w} dua`).locator('.msg-row').click({ button: 'right' });
      assert.deepEqual((await items()).at(-1), 'Sudah dilacak sebagai prospek|off');
      await page.keyboard.press('Escape');
    },
  );
});
