// The mail list views and the message actions in the browser, against the
// harness's Dovecot with one real account (carol; no other file of the suite
// uses her, so her folders are this file's own and its tests run in order).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { withApp, requirePeers, waitForToast, toastTexts } from './lib/harness.mjs';
import { Mailbox, plainMail, artifactPath } from './lib/mailbox.mjs';

export const USER = 'carol@example.test';

// Runs fn with carol's folders emptied, `prepare(box)` delivering her mail,
// the account stored in a fresh tarvelo and the page open on her inbox.
export async function withMailbox(t, prepare, fn, opts = {}) {
  const peers = requirePeers(t);
  if (!peers) return;
  const box = new Mailbox(peers, USER);
  box.clear();
  await prepare(box);
  await withApp(
    t,
    async (ctx) => {
      const accountId = await box.addTo(ctx.tv);
      if (opts.beforeOpen) await opts.beforeOpen({ ...ctx, box, accountId });
      await ctx.page.goto(ctx.tv.url);
      await ctx.page.waitForSelector('#msg-list .msg-item', { timeout: 60000 });
      await ctx.page.waitForFunction(() => !document.querySelector('.sync-icon.spin'), null, { timeout: 60000 });
      return fn({ ...ctx, box, accountId });
    },
    {
      extraEnv: (dir) => ({ SSL_CERT_FILE: peers.TV_CA_FILE, ...(opts.extraEnv ? opts.extraEnv(dir) : {}) }),
    },
  );
}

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
      const unexpected = problems.filter((p) => !/Failed to load resource/.test(p));
      assert.deepEqual(unexpected, []);
    },
  );
});
