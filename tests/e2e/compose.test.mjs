// The compose dialog, the drafts and scheduled page and the template editor
// in a real browser against `tarvelo --serve`; the journeys that send go
// through the harness's real Dovecot and SMTP sink.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  withApp,
  requirePeers,
  deliverMail,
  waitForToast,
  openWithOfflineAccount,
  harnessAccount,
  saveScreenshot,
} from './lib/harness.mjs';

const MiB = 1024 * 1024;
const USER = 'carol@example.test';

// ---- helpers ------------------------------------------------------------------------

// The real account of the harness, stored through the back end.
async function openWithMailAccount(tv, page, peers, signatureHtml = '') {
  const account = harnessAccount(peers, USER, 'Carol Uji', { signature_html: signatureHtml });
  const saved = await tv.invoke('save_account', { account, password: peers.users[USER] });
  assert.equal(saved.error, undefined, `the account is stored: ${saved.error}`);
  await page.goto(tv.url);
  await page.waitForFunction(() => /^(Terakhir sinkron|Sinkron gagal)/.test(document.getElementById('sync-status').textContent), null, {
    timeout: 60000,
  });
  return (await tv.invoke('list_accounts')).ok[0].id;
}

// Environment of a tarvelo whose native open dialog answers with `files`
// (name → size in bytes, or → text content), made in the test's folder.
function dialogEnv(peers, files = {}) {
  return (dir) => {
    const paths = [];
    for (const [name, content] of Object.entries(files)) {
      const p = path.join(dir, name);
      if (typeof content === 'number') {
        const fd = fs.openSync(p, 'w');
        fs.ftruncateSync(fd, content); // sparse: the size is what counts
        fs.closeSync(fd);
      } else {
        fs.writeFileSync(p, content);
      }
      paths.push(p);
    }
    return {
      ...(peers ? { SSL_CERT_FILE: peers.TV_CA_FILE } : {}),
      TARVELO_TEST_RECORD: path.join(dir, 'desktop-record.jsonl'),
      ...(paths.length ? { TARVELO_TEST_DIALOG_ANSWER: JSON.stringify(paths) } : {}),
    };
  };
}

// Records the arguments of every call of the named commands.
function recordCommands(page, names) {
  const calls = Object.fromEntries(names.map((n) => [n, []]));
  page.on('request', (r) => {
    const m = r.url().match(/\/invoke\/([a-z_]+)$/);
    if (m && calls[m[1]]) calls[m[1]].push(JSON.parse(r.postData() || '{}'));
  });
  return calls;
}

// Answers the page's questions (window.confirm); each is recorded.
function answerQuestions(page, answer = () => true) {
  const asked = [];
  page.on('dialog', async (d) => {
    asked.push(d.message());
    if (answer(d.message())) await d.accept();
    else await d.dismiss();
  });
  return asked;
}

const openCompose = (page, options = {}) =>
  page.evaluate(async (o) => {
    const m = await import('/compose.js');
    await m.openCompose(o);
  }, options);

// Whether the element is seen where it is: inside the window and not
// hidden by a scrolled-away part of the dialog (the point at its middle
// belongs to it).
const inView = (page, selector) =>
  page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (r.width === 0 || r.height === 0 || x < 0 || y < 0 || x > innerWidth || y > innerHeight) return false;
    const hit = document.elementFromPoint(x, y);
    return !!hit && (hit === el || el.contains(hit));
  });

const hasFocus = (page, selector) => page.evaluate((sel) => !!document.activeElement?.matches(sel), selector);

const composeOpen = (page) => page.locator('[data-dialog="compose"]').count().then((n) => n === 1);

async function typeInBody(page, text) {
  await page.click('#compose-editor .rte-area');
  await page.keyboard.press('Control+Home');
  await page.keyboard.type(text);
}

// Sets the field "Waktu lain" of the open "Kirim nanti" popover to `ms`
// from now, as typed.
const setLaterTime = (page, ms) =>
  page.evaluate((ahead) => {
    const d = new Date(Date.now() + ahead);
    const p = (n) => String(n).padStart(2, '0');
    const field = document.getElementById('compose-later-at');
    field.value = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }, ms);

const bodyText = (page) => page.$eval('#compose-editor .rte-area', (a) => a.innerText);

async function waitFor(what, fn, timeoutMs = 30000, stepMs = 250) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// The mail the SMTP sink accepted with `subject`, parsed by Python's own
// e-mail package: headers, recipients and each leaf part decoded.
function sunkMail(peers, subject) {
  const dir = peers.TV_SMTP_SENT_DIR;
  for (const f of fs.readdirSync(dir).filter((n) => n.endsWith('.eml')).sort()) {
    const file = path.join(dir, f);
    if (!fs.readFileSync(file, 'latin1').includes(subject)) continue;
    const meta = file.replace(/\.eml$/, '.json');
    if (!fs.existsSync(meta)) continue;
    const script =
      'import email,email.policy,json,sys\n' +
      'm=email.message_from_binary_file(open(sys.argv[1],"rb"),policy=email.policy.default)\n' +
      'parts=[]\n' +
      'for p in m.walk():\n' +
      '  if p.is_multipart(): continue\n' +
      '  c=p.get_content()\n' +
      '  parts.append({"type":p.get_content_type(),"filename":p.get_filename(),' +
      '"text":c if isinstance(c,str) else c.decode("latin1")})\n' +
      'print(json.dumps({"headers":{k.lower():str(v) for k,v in m.items()},"parts":parts}))\n';
    const r = spawnSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`cannot parse ${file}: ${r.stderr}`);
    return { ...JSON.parse(r.stdout), meta: JSON.parse(fs.readFileSync(meta, 'utf8')) };
  }
  return null;
}

const partOf = (mail, type) => mail.parts.find((p) => p.type === type && !p.filename);

async function listDrafts(tv) {
  return (await tv.invoke('list_drafts')).ok;
}

const draftStatus = async (tv, id) => (await listDrafts(tv)).find((d) => d.id === id)?.status ?? null;

// A schedule time as the page words it.
const scheduleText = (page, at) => page.evaluate(async (t) => (await import('/formats.js')).formatSchedule(t), at);

// ---- auto-save ----------------------------------------------------------------------

test('auto-save: ten seconds of typing make one draft; closing right after an edit still saves it', async (t) => {
  await withApp(t, async ({ tv, page, problems }) => {
    await openWithOfflineAccount(tv, page);
    const calls = recordCommands(page, ['save_draft']);

    await page.click('.sidebar [data-action="compose"]');
    await page.waitForSelector('[data-dialog="compose"]');
    assert.equal(await page.textContent('[data-dialog="compose"] h2'), 'Tulis email');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'compose-to', 'an empty "Kepada" takes the focus');

    // 25 keys 400 ms apart: never a 2-second pause.
    await page.click('#compose-subject');
    await page.keyboard.type('Penawaran kerja sama uji', { delay: 400 });
    await page.waitForTimeout(1200);
    assert.equal(calls.save_draft.length, 0, 'no save while typing, nor within 2 s of the last key');
    await waitFor('the save', () => calls.save_draft.length === 1, 5000, 100);
    await page.waitForTimeout(2500);
    assert.equal(calls.save_draft.length, 1, 'one save for the whole burst');
    assert.equal(calls.save_draft[0].id, null);
    assert.match(await page.textContent('#compose-status'), /^Draf tersimpan \d\d\.\d\d$/);
    let drafts = await listDrafts(tv);
    assert.equal(drafts.length, 1);
    assert.equal(drafts[0].subject, 'Penawaran kerja sama uji');
    const payload = JSON.parse(drafts[0].payload);
    assert.equal(payload.mode, 'rich');
    assert.equal(payload.is_reply, false);
    assert.deepEqual(payload.fwd_names, []);
    assert.equal(payload.req.track, null);

    // An edit closed at once: saved before the dialog goes, into the same draft.
    await page.keyboard.type('!');
    await page.keyboard.press('Escape');
    await waitForToast(page, 'Disimpan ke Draf.');
    assert.equal(await composeOpen(page), false);
    assert.equal(calls.save_draft.length, 2);
    assert.equal(calls.save_draft[1].id, drafts[0].id, 'later saves go to the same draft');
    drafts = await listDrafts(tv);
    assert.equal(drafts.length, 1);
    assert.equal(drafts[0].subject, 'Penawaran kerja sama uji!');

    // "Buang draf" in the toast deletes it.
    await page.click('#toast-root .toast-action:text("Buang draf")');
    await waitFor('the draft to go', async () => (await listDrafts(tv)).length === 0, 5000);

    // Another dialog opened over compose (here the account editor, as a
    // timer or a shortcut would) first saves what was typed.
    await page.click('.sidebar [data-action="compose"]');
    await page.waitForSelector('[data-dialog="compose"]');
    await page.keyboard.type('budi@contoh.test');
    await page.evaluate(async () => (await import('/registry.js')).callPart('account', 'open', null));
    await page.waitForSelector('[data-dialog="account"]');
    await waitForToast(page, 'Disimpan ke Draf.');
    assert.equal(await composeOpen(page), false);
    drafts = await listDrafts(tv);
    assert.equal(drafts.length, 1);
    assert.equal(drafts[0].to_addrs, 'budi@contoh.test');

    // Reopened as the reader asks for a draft: by its id.
    await page.click('[data-dialog="account"] [data-close]');
    await openCompose(page, { mode: 'draft', draftId: drafts[0].id });
    await page.waitForSelector('[data-dialog="compose"]');
    assert.equal(await page.textContent('[data-dialog="compose"] h2'), 'Draf');
    assert.equal(await page.inputValue('#compose-to'), 'budi@contoh.test');
    assert.equal(await page.isChecked('#compose-track'), false);

    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});

// ---- closing a kept mail ----------------------------------------------------------------

test("closing a scheduled mail keeps it scheduled and its delete asks first, beside a plain draft's toast and discard as today", async (t) => {
  await withApp(t, async ({ tv, page, problems }) => {
    const accountId = await openWithOfflineAccount(tv, page);
    let accept = false;
    const asked = answerQuestions(page, () => accept);
    const at = Math.floor(Date.now() / 1000) + 2 * 86400;
    const store = async (subject, schedule) => {
      const req = { account_id: accountId, to: 'budi@contoh.test', cc: '', subject, body: 'Halo Budi.', html: null,
        reply_to_id: null, attachments: [], forward_from: null, track: null };
      const saved = await tv.invoke('save_draft', { id: null, payload: JSON.stringify({ mode: 'plain', is_reply: false, fwd_names: [], req }) });
      assert.equal(saved.error, undefined, saved.error);
      if (schedule) assert.equal((await tv.invoke('schedule_draft', { id: saved.ok, at })).error, undefined);
      return saved.ok;
    };
    const scheduled = await store('Jadwal uji', true);
    const edited = await store('Jadwal diubah', true);
    const plain = await store('Draf uji', false);
    const when = await scheduleText(page, at);

    await page.click('.sidebar [data-view="outbox"]');
    const openFromPage = async (id) => {
      await page.click(`tr[data-draft-row="${id}"] [data-draft-open]`);
      await page.waitForSelector('[data-dialog="compose"]');
    };
    const close = async () => {
      await page.click('[data-dialog="compose"] .modal-foot [data-close]');
      await page.waitForSelector('[data-dialog="compose"]', { state: 'detached' });
    };
    const actionOf = async (toast) => {
      const button = await toast.$('.toast-action');
      return { label: await button.textContent(), click: () => button.click() };
    };
    const question = 'Hapus draf ini? Salinannya di folder Draf server juga ikut dihapus.';

    // Closed unchanged: still scheduled, and the toast says so with its
    // time; its delete asks, and a "no" keeps the mail.
    await openFromPage(scheduled);
    await close();
    let action = await actionOf(await waitForToast(page, `Tetap terjadwal: ${when}.`));
    assert.equal(action.label, 'Hapus');
    assert.equal(await draftStatus(tv, scheduled), 'scheduled');
    await action.click();
    assert.deepEqual(asked, [question]);
    assert.equal(await draftStatus(tv, scheduled), 'scheduled', 'declined: the mail stays');
    // A "yes" deletes it.
    accept = true;
    await openFromPage(scheduled);
    await close();
    await (await actionOf(await waitForToast(page, `Tetap terjadwal: ${when}.`))).click();
    assert.deepEqual(asked, [question, question]);
    await waitFor('the scheduled mail to go', async () => (await draftStatus(tv, scheduled)) === null, 5000);
    await page.waitForFunction((id) => !document.querySelector(`tr[data-draft-row="${id}"]`), scheduled);

    // A plain draft: the toast and its one-click discard as they were.
    await openFromPage(plain);
    await close();
    action = await actionOf(await waitForToast(page, 'Disimpan ke Draf.'));
    assert.equal(action.label, 'Buang draf');
    await action.click();
    await waitFor('the draft to go', async () => (await draftStatus(tv, plain)) === null, 5000);
    assert.equal(asked.length, 2, 'the discard asks nothing');

    // A scheduled mail edited is saved as a plain draft, and said so.
    await openFromPage(edited);
    await page.fill('#compose-subject', 'Jadwal diubah lagi');
    await close();
    action = await actionOf(await waitForToast(page, 'Disimpan ke Draf.'));
    assert.equal(action.label, 'Buang draf');
    assert.equal(await draftStatus(tv, edited), 'draft');

    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});

// ---- checks before sending ------------------------------------------------------------

test('the checks before sending, in their order, stop before any command is called', async (t) => {
  await withApp(
    t,
    async ({ tv, page }) => {
      // One of the window's own small sizes: the dialog's body scrolls.
      await page.setViewportSize({ width: 1024, height: 700 });
      await openWithOfflineAccount(tv, page);
      const sent = [];
      await page.route('**/invoke/send_email', async (route) => {
        sent.push(JSON.parse(route.request().postData()));
        await route.fulfill({ contentType: 'application/json', body: '{"error":"Uji: tidak dikirim."}' });
      });
      const asked = answerQuestions(page, () => false);
      const to = 'Budi <budi@contoh.test>';
      const quote =
        '<p><br></p><p>Pada 3 Jan 2025 10.00, Budi menulis:</p><blockquote><p>Proposal terlampir di email sebelumnya.</p></blockquote>';

      // focus: the field that mends the error; fix: mends it, and the line clears.
      const cases = [
        {
          name: 'empty To',
          open: { subject: 'Halo' },
          body: 'Isi',
          error: 'Isi minimal satu penerima.',
          focus: '#compose-to',
          fix: () => page.fill('#compose-to', to),
        },
        {
          name: 'a {nama} left without a contact name',
          open: { to, subject: 'Halo {nama}', track: true },
          body: 'Hai {nama} dari {domain},',
          error: 'Masih ada variabel belum terisi: {nama}. Isi nama kontak atau edit manual.',
          focus: '#compose-contact',
          fix: async () => {
            await page.fill('#compose-contact', 'Budi');
            await page.press('#compose-contact', 'Tab');
          },
        },
        {
          name: 'placeholders filled from the contact name and the address',
          open: { to, subject: 'Halo {nama}', track: true },
          contact: 'Budi',
          body: 'Hai {nama} dari {domain},',
          error: 'Uji: tidak dikirim.',
          sends: (req) => {
            assert.equal(req.subject, 'Halo Budi');
            assert.match(req.body, /^Hai Budi dari contoh\.test,/);
            assert.equal(req.track.contact_name, 'Budi');
          },
        },
        {
          name: 'files and inline images above 18 MiB together',
          open: { to, subject: 'Lampiran besar' },
          body: 'Ini filenya.',
          attach: true,
          inlineImageChars: 2 * MiB, // ⌊2 MiB × 0.75⌋ = 1.5 MiB beside the 17 MiB file
          error: 'Total lampiran dan gambar melebihi 18 MB. Kirim file besar lewat link Google Drive.',
          focus: '#compose-files [data-rmfile]',
          fix: () => page.click('#compose-files [data-rmfile]'),
        },
        {
          name: '"terlampir" above the quote with no file asks',
          open: { to, subject: 'Proposal', quoteHtml: quote },
          body: 'Proposal terlampir.',
          ask: 'Isi email menyebut lampiran, tapi belum ada file yang dilampirkan. Tetap kirim?',
        },
        {
          name: '"terlampir" only inside the quote does not ask',
          open: { to, subject: 'Proposal', quoteHtml: quote },
          body: 'Terima kasih.',
          error: 'Uji: tidak dikirim.',
          sends: () => {},
        },
        { name: 'an empty subject asks', open: { to }, body: 'Isi', ask: 'Kirim tanpa subjek?' },
      ];

      for (const c of cases) {
        await openCompose(page, c.open);
        await page.waitForSelector('[data-dialog="compose"]');
        if (c.body) await typeInBody(page, c.body);
        if (c.contact) {
          await page.fill('#compose-contact', c.contact);
          await page.press('#compose-contact', 'Tab');
        }
        if (c.attach) {
          await page.click('[data-action="attach"]');
          await page.waitForSelector('#compose-files .file-chip');
          assert.equal(await page.textContent('#compose-total'), 'Total 17,0 MB', 'the files alone are within the limit');
        }
        if (c.inlineImageChars)
          await page.evaluate((n) => {
            const img = `<img src="data:image/png;base64,${'A'.repeat(n)}">`;
            document.querySelector('#compose-editor .rte-area').insertAdjacentHTML('beforeend', img);
          }, c.inlineImageChars);
        const sentBefore = sent.length;
        const askedBefore = asked.length;
        await page.click('#compose-send');
        if (c.error) await page.waitForFunction(() => document.getElementById('compose-error').textContent !== '');
        else await page.waitForTimeout(300);
        assert.equal(await page.textContent('#compose-error'), c.error || '', c.name);
        // Seen where "Kirim" was clicked, with the field to mend focused.
        if (c.error) assert.ok(await inView(page, '#compose-error'), `${c.name}: the error is in view`);
        if (c.focus) assert.ok(await hasFocus(page, c.focus), `${c.name}: ${c.focus} has the focus`);
        if (c.fix) {
          await c.fix();
          await page.waitForFunction(() => document.getElementById('compose-error').textContent === '');
        }
        assert.deepEqual(asked.slice(askedBefore), c.ask ? [c.ask] : [], c.name);
        assert.equal(sent.length - sentBefore, c.sends ? 1 : 0, `${c.name}: send_email called`);
        if (c.sends) c.sends(sent.at(-1).req);
        assert.equal(await page.textContent('#compose-send'), 'Kirim', c.name);
        assert.equal(await page.isDisabled('#compose-send'), false, c.name);
        await page.evaluate(async () => (await import('/compose.js')).closeCompose());
      }
    },
    { extraEnv: dialogEnv(null, { 'besar.bin': 17 * MiB }) },
  );
});

// The back end's refusal of an unreadable recipient, against the real
// account: the field that holds it takes the focus, a new try stopped for
// another reason (a declined question, a too early time) leaves no old
// line behind, and mending the field clears the line.
test('focus in Kepada and in Cc after an invalid address, and the old error line gone on the next try', async (t) => {
  const peers = requirePeers(t);
  if (!peers) return;
  await withApp(
    t,
    async ({ tv, page }) => {
      await openWithMailAccount(tv, page, peers);
      const calls = recordCommands(page, ['send_email', 'schedule_draft']);
      const asked = answerQuestions(page, () => false);
      const line = () => page.textContent('#compose-error');
      const good = 'Sari <sari@contoh.test>';
      const bad = 'Budi <budi(at)contoh.test>';
      const error = `Alamat email tidak valid: ${bad}`;

      const cases = [
        {
          name: 'Kepada',
          open: { to: `${bad}, ${good}`, cc: good },
          field: '#compose-to',
          // "Kirim" with the subject emptied, and "Kirim tanpa subjek?" declined.
          retry: async () => {
            await page.fill('#compose-subject', '');
            await page.click('#compose-send');
            assert.equal(asked.at(-1), 'Kirim tanpa subjek?');
            await page.fill('#compose-subject', 'Uji alamat');
          },
          mended: good,
        },
        {
          name: 'Cc',
          open: { to: good, cc: `budi@contoh.test; ${bad}` },
          field: '#compose-cc',
          // "Kirim nanti" at a time too early: only the popover's line.
          retry: async () => {
            await page.click('#compose-later');
            await page.waitForSelector('#compose-pop:not([hidden])');
            await setLaterTime(page, 30000);
            await page.click('#compose-later-go');
            assert.equal(await page.textContent('#compose-pop-error'), 'Pilih waktu minimal 1 menit dari sekarang.');
            await page.keyboard.press('Escape');
            await page.waitForSelector('#compose-pop', { state: 'hidden' });
          },
          mended: 'budi@contoh.test',
        },
      ];

      for (const c of cases) {
        await openCompose(page, { ...c.open, subject: 'Uji alamat' });
        await page.waitForSelector('[data-dialog="compose"]');
        await typeInBody(page, 'Halo, ini uji alamat.');
        const sent = calls.send_email.length;
        const refused = async (what) => {
          await page.click('#compose-send');
          await page.waitForFunction(() => document.getElementById('compose-error').textContent !== '');
          assert.equal(await line(), error, `${c.name}, ${what}`);
          assert.ok(await hasFocus(page, c.field), `${c.name}, ${what}: ${c.field} has the focus`);
          assert.ok(await inView(page, '#compose-error'), `${c.name}, ${what}: the error is in view`);
        };
        await refused('the first try');
        await c.retry();
        assert.equal(await line(), '', `${c.name}: the next try left no old line`);
        await refused('the try after');
        // An edit elsewhere keeps it; the field's own mend clears it.
        await page.fill('#compose-subject', 'Uji alamat lagi');
        assert.equal(await line(), error, `${c.name}: still true after another field changed`);
        await page.fill(c.field, c.mended);
        assert.equal(await line(), '', `${c.name}: the mended field clears the line`);
        assert.equal(calls.send_email.length - sent, 2, `${c.name}: the two refused tries only`);
        await page.evaluate(async () => (await import('/compose.js')).closeCompose());
      }
      assert.equal(calls.schedule_draft.length, 0);
    },
    { extraEnv: dialogEnv(peers) },
  );
});

// ---- rich editor ----------------------------------------------------------------------

test('HTML dropped into the rich editor is sanitised like pasted HTML', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    await openWithOfflineAccount(tv, page);
    await openCompose(page, {});
    await page.waitForSelector('[data-dialog="compose"]');
    const area = '#compose-editor .rte-area';
    await page.evaluate((sel) => {
      const el = document.querySelector(sel);
      const r = el.getBoundingClientRect();
      const dt = new DataTransfer();
      dt.setData(
        'text/html',
        '<div onclick="alert(1)"><script>window.__ran=1</script><b>tebal</b><iframe src="https://contoh.test"></iframe>' +
          '<a href="javascript:alert(1)">link</a><img src="http://contoh.test/pixel.png" alt="piksel"><form><input value="x"></form></div>',
      );
      dt.setData('text/plain', 'tebal link');
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, clientX: r.left + 5, clientY: r.top + 5, bubbles: true, cancelable: true }));
    }, area);
    const inner = await page.$eval(area, (el) => el.innerHTML);
    assert.match(inner, /<b>tebal<\/b>/);
    for (const bad of ['script', 'iframe', 'onclick', 'javascript:', 'form', 'input', 'pixel.png'])
      assert.ok(!inner.includes(bad), `${bad} is gone: ${inner}`);
    assert.ok(inner.includes('[piksel]'), 'an image without an allowed address keeps its alt text');
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });
});

// ---- a tracked send -----------------------------------------------------------------

test('a tracked send reaches the prospect with signature and attachment, is filed in Sent and queues follow-up 1', async (t) => {
  const peers = requirePeers(t);
  if (!peers) return;
  const subject = `Kolaborasi artikel ${crypto.randomUUID().slice(0, 8)}`;
  const prospect = 'budi@prospek-uji.test';
  await withApp(
    t,
    async ({ tv, page, problems }) => {
      await openWithMailAccount(tv, page, peers, '<p>Salam, <b>Carol</b></p>');
      const calls = recordCommands(page, ['send_email', 'save_draft']);

      await page.click('.sidebar [data-action="compose"]');
      await page.waitForSelector('[data-dialog="compose"]');
      await page.fill('#compose-to', `Budi Santoso <${prospect}>`);
      await page.press('#compose-to', 'Tab');
      await page.fill('#compose-subject', subject);
      await typeInBody(page, 'Halo {nama}, proposal kerja sama terlampir.');
      await page.check('#compose-track');
      await page.fill('#compose-contact', 'Budi');
      await page.press('#compose-contact', 'Tab');
      await page.fill('#compose-campaign', 'Uji kampanye');
      assert.equal(await page.isChecked('#compose-auto'), true, 'automatic follow-up is on by the sequence default');
      assert.equal(await page.isVisible('#compose-days'), false, 'the reminder days hide while automatic follow-up is on');
      await page.click('[data-action="attach"]');
      await page.waitForSelector('#compose-files .file-chip');
      assert.equal(await page.textContent('#compose-files .file-name'), 'proposal.pdf');
      assert.match(await bodyText(page), /^Halo Budi, proposal/, 'the contact name fills {nama}');
      assert.equal(await page.locator('#compose-editor .rte-area .tv-sig').count(), 1, 'the signature block is in the body');
      await waitFor('the auto-save', () => calls.save_draft.length > 0, 10000);
      await saveScreenshot(page, 'compose-dialog');

      // Two clicks: one send.
      await page.dblclick('#compose-send');
      await waitForToast(page, 'Email terkirim.', 60000);
      assert.equal(await composeOpen(page), false);
      assert.equal(calls.send_email.length, 1, 'a send in progress is not started twice');
      const req = calls.send_email[0].req;
      assert.equal(typeof calls.send_email[0].draftId, 'number');
      assert.deepEqual(req.track, { campaign: 'Uji kampanye', followup_days: 4, contact_name: 'Budi', auto_followup: true });
      assert.equal(req.attachments.length, 1);

      // At the prospect (the sink relays outside addresses and records them).
      const mail = await waitFor('the mail in the SMTP sink', () => sunkMail(peers, subject), 30000);
      assert.deepEqual(mail.meta.rcpt_tos, [prospect]);
      const htmlPart = partOf(mail, 'text/html');
      assert.ok(htmlPart, 'a rich mail has an HTML part');
      assert.match(htmlPart.text, /<div class="tv-sig"><p>Salam, <b>Carol<\/b><\/p><\/div>/);
      assert.match(htmlPart.text, /Halo Budi, proposal kerja sama terlampir\./);
      assert.match(partOf(mail, 'text/plain').text, /Halo Budi, proposal kerja sama terlampir\.[\s\S]*Salam, Carol/);
      const file = mail.parts.find((p) => p.filename === 'proposal.pdf');
      assert.ok(file, 'the attachment goes along');
      assert.equal(file.text, '%PDF-1.4 proposal uji');

      assert.deepEqual(await listDrafts(tv), [], 'the draft is gone after the send');

      // In Sent: the local store and the server's Sent folder.
      const sentList = (await tv.invoke('list_messages', { folder: 'sent', query: '', limit: 60, offset: 0 })).ok;
      assert.ok(sentList.some((m) => m.subject === subject), 'filed locally as sent');
      const sentDir = path.join(peers.TV_MAIL_DIR, USER, 'Maildir', '.Sent');
      await waitFor(
        'the copy in the server Sent folder',
        () =>
          ['cur', 'new'].some(
            (d) =>
              fs.existsSync(path.join(sentDir, d)) &&
              fs.readdirSync(path.join(sentDir, d)).some((f) => fs.readFileSync(path.join(sentDir, d, f), 'latin1').includes(subject)),
          ),
        30000,
      );

      // In the pipeline data: "terkirim", with follow-up 1 queued.
      const item = (await tv.invoke('list_outreach')).ok.find((o) => o.subject === subject);
      assert.ok(item, 'the thread is tracked');
      assert.equal(item.status, 'terkirim');
      assert.equal(item.contact_email, prospect);
      assert.equal(item.contact_name, 'Budi');
      assert.equal(item.campaign, 'Uji kampanye');
      assert.equal(item.auto_followup, true);
      const fus = (await tv.invoke('list_followups')).ok.filter((f) => f.thread_key === item.thread_key);
      assert.deepEqual(
        fus.map((f) => [f.step, f.status]),
        [[1, 'queued']],
      );
      assert.ok(fus[0].due_at > Date.now() / 1000, 'follow-up 1 is due later');

      await t.test('the next tracked mail to the same domain warns of the earlier pitch', async (st) => {
        if (!(await tv.hasCommand('check_duplicates'))) {
          st.skip('the back end has no check_duplicates command yet');
          return;
        }
        await openCompose(page, { to: 'Andi <andi@Prospek-Uji.test>', track: true });
        await page.waitForSelector('#compose-dup .dup-note');
        assert.match(
          await page.textContent('#compose-dup .dup-note'),
          /^Pitch dobel\? prospek-uji\.test sudah dihubungi: .*\(budi@prospek-uji\.test · Uji kampanye · Terkirim · .+\)\.$/,
        );
        await page.uncheck('#compose-track');
        await page.waitForFunction(() => document.getElementById('compose-dup').textContent === '');
      });

      assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
    },
    { extraEnv: dialogEnv(peers, { 'proposal.pdf': '%PDF-1.4 proposal uji' }) },
  );
});

// ---- reply and forward ----------------------------------------------------------------

test('reply, reply-all and forward: recipients, subjects, quotes, and the headers of the sent mail', async (t) => {
  const peers = requirePeers(t);
  if (!peers) return;
  const tag = crypto.randomUUID().slice(0, 8);
  const originalId = `<${crypto.randomUUID()}@prospek.example.test>`;
  const subject = `RE: Fwd: Penawaran ${tag}`;
  const boundary = 'b-' + tag;
  const raw =
    `From: Prospek Uji <prospek@contoh.test>\r\nTo: ${USER}\r\nCc: Dina <dina@contoh.test>, ${USER.toUpperCase()}\r\n` +
    `Subject: ${subject}\r\nMessage-ID: ${originalId}\r\nDate: ${new Date().toUTCString().replace('GMT', '+0000')}\r\n` +
    `MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="${boundary}"\r\n\r\n` +
    `--${boundary}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n` +
    '<p>Harga <b>artikel</b> kami ada di lampiran.</p><img src="https://pelacak.test/p.png" alt="logo"><script>x()</script>\r\n' +
    `--${boundary}\r\nContent-Type: text/plain; name="harga.txt"\r\nContent-Disposition: attachment; filename="harga.txt"\r\n\r\n` +
    'Harga: 850.000\r\n' +
    `--${boundary}--\r\n`;
  await withApp(
    t,
    async ({ tv, page }) => {
      deliverMail(peers, USER, raw);
      await openWithMailAccount(tv, page, peers);
      const message = await waitFor(
        'the delivered mail in the local store',
        async () => {
          await tv.invoke('sync_all', { openMailbox: null });
          const list = (await tv.invoke('list_messages', { folder: 'inbox', query: '', limit: 60, offset: 0 })).ok || [];
          return list.find((m) => m.subject === subject);
        },
        60000,
        1000,
      );

      // Reply.
      await openCompose(page, { mode: 'reply', accountId: message.account_id, messageId: message.id });
      await page.waitForSelector('[data-dialog="compose"]');
      assert.equal(await page.textContent('[data-dialog="compose"] h2'), 'Balas');
      assert.equal(await page.inputValue('#compose-to'), 'prospek@contoh.test');
      assert.equal(await page.inputValue('#compose-cc'), '');
      assert.equal(await page.inputValue('#compose-subject'), `Re: Penawaran ${tag}`);
      assert.equal(await page.isDisabled('#compose-from'), true, 'a reply keeps its account');
      assert.equal(await page.locator('#compose-track').count(), 0, 'a reply offers no tracking box');
      const quote = await page.$eval('#compose-editor .rte-area', (a) => ({
        text: a.innerText,
        blockquote: a.querySelector('blockquote')?.innerHTML || '',
        style: a.querySelector('blockquote')?.getAttribute('style') || '',
      }));
      assert.match(quote.text, /^\n*Pada .+, Prospek Uji menulis:/m);
      assert.match(quote.blockquote, /Harga <b>artikel<\/b> kami ada di lampiran\./);
      assert.ok(quote.blockquote.includes('[logo]'), 'a remote image in the quote becomes its alt text');
      assert.ok(!/script|pelacak\.test/.test(quote.blockquote), quote.blockquote);
      assert.equal(quote.style, 'margin:0 0 0 .8ex;border-left:2px solid #d0d0d0;padding-left:1ex;color:#555');
      await typeInBody(page, 'Terima kasih, kami cek dulu.');
      await page.click('#compose-send');
      await waitForToast(page, 'Email terkirim.', 60000);
      const reply = await waitFor('the reply in the SMTP sink', () => sunkMail(peers, `Re: Penawaran ${tag}`), 30000);
      assert.equal(reply.headers['in-reply-to'], originalId);
      assert.ok(reply.headers.references.includes(originalId), reply.headers.references);
      assert.deepEqual(reply.meta.rcpt_tos, ['prospek@contoh.test']);
      assert.match(partOf(reply, 'text/plain').text, /^Terima kasih, kami cek dulu\.\s+Pada .+, Prospek Uji menulis:\s+Harga artikel kami ada di lampiran\./);

      // Reply-all: the others in Cc, never the user's own address nor the To.
      await openCompose(page, { mode: 'replyAll', messageId: message.id });
      await page.waitForSelector('[data-dialog="compose"]');
      assert.equal(await page.inputValue('#compose-to'), 'prospek@contoh.test');
      assert.equal(await page.inputValue('#compose-cc'), 'dina@contoh.test');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-dialog="compose"]', { state: 'detached' });

      // Forward: the original's attachment offered and sent along.
      await openCompose(page, { mode: 'forward', messageId: message.id });
      await page.waitForSelector('[data-dialog="compose"]');
      assert.equal(await page.textContent('[data-dialog="compose"] h2'), 'Teruskan');
      assert.equal(await page.inputValue('#compose-to'), '');
      assert.equal(await page.inputValue('#compose-subject'), `Fwd: Penawaran ${tag}`);
      assert.equal((await page.textContent('label:has(#compose-fwd)')).trim(), 'Sertakan lampiran asli (harga.txt)');
      assert.equal(await page.isChecked('#compose-fwd'), true);
      assert.equal(await page.locator('#compose-track').count(), 1, 'a forward can be tracked');
      const fwdText = await bodyText(page);
      assert.match(
        fwdText,
        new RegExp(
          `---------- Pesan diteruskan ----------\\nDari: Prospek Uji <prospek@contoh.test>\\nTanggal: .+\\nSubjek: ${subject}\\nKepada: ${USER}`,
        ),
      );
      await page.fill('#compose-to', 'rekan@luar-uji.test');
      await typeInBody(page, 'Lihat harga di bawah.');
      await page.click('#compose-send');
      await waitForToast(page, 'Email terkirim.', 60000);
      const fwd = await waitFor('the forward in the SMTP sink', () => sunkMail(peers, `Fwd: Penawaran ${tag}`), 30000);
      assert.deepEqual(fwd.meta.rcpt_tos, ['rekan@luar-uji.test']);
      const att = fwd.parts.find((p) => p.filename === 'harga.txt');
      assert.ok(att, 'the forwarded attachment goes along');
      assert.match(att.text, /Harga: 850\.000/);
      assert.match(partOf(fwd, 'text/plain').text, /Pesan diteruskan/);
    },
    { extraEnv: dialogEnv(peers) },
  );
});

// ---- send later and the drafts page --------------------------------------------------------

test('send later: the outbox page and its badge, unschedule, send now, and the worker\'s "scheduled-result"', async (t) => {
  const peers = requirePeers(t);
  if (!peers) return;
  const tag = crypto.randomUUID().slice(0, 8);
  const to = 'Sari <sari@prospek-jadwal.test>';
  await withApp(
    t,
    async ({ tv, page }) => {
      await openWithMailAccount(tv, page, peers);
      const calls = recordCommands(page, ['send_email', 'schedule_draft']);
      const asked = answerQuestions(page, () => true);

      const writeMail = async (subject) => {
        await page.click('.sidebar [data-action="compose"]');
        await page.waitForSelector('[data-dialog="compose"]');
        await page.fill('#compose-to', to);
        await page.fill('#compose-subject', subject);
        await typeInBody(page, 'Halo Sari, ini tawaran kami.');
        await page.click('#compose-later');
        await page.waitForSelector('#compose-pop:not([hidden])');
      };

      // Too soon: refused in the dialog.
      const first = `Jadwal ${tag} satu`;
      await writeMail(first);
      const labels = await page.$$eval('#compose-pop .pop-preset span:first-child', (e) => e.map((x) => x.textContent));
      assert.deepEqual(labels.filter((l) => l !== 'Pagi ini'), ['Besok pagi', 'Besok siang', 'Senin pagi']);
      await setLaterTime(page, 30000);
      await page.click('#compose-later-go');
      // Beside "Jadwalkan" in the popover, the time field focused.
      assert.equal(await page.textContent('#compose-pop-error'), 'Pilih waktu minimal 1 menit dari sekarang.');
      assert.ok(await inView(page, '#compose-pop-error'), 'the schedule error is in view');
      assert.ok(await hasFocus(page, '#compose-later-at'), 'the time field has the focus');
      assert.equal(calls.schedule_draft.length, 0);
      // A time far enough ahead clears it.
      await setLaterTime(page, 3 * 3600 * 1000);
      assert.equal(await page.textContent('#compose-pop-error'), '');

      // Tomorrow morning: saved, scheduled, the dialog gone, the badge up.
      await page.click('#compose-pop .pop-preset:has-text("Besok pagi")');
      const toast = await page.waitForFunction(() =>
        Array.from(document.querySelectorAll('#toast-root .toast-text')).find((e) => e.textContent.startsWith('Dijadwalkan ')),
      );
      assert.match(await toast.evaluate((e) => e.textContent), /^Dijadwalkan .+\.$/);
      assert.equal(await composeOpen(page), false);
      // Tomorrow 08:00 in the page's own time zone.
      const tomorrow8 = await page.evaluate(() => {
        const d = new Date();
        d.setDate(d.getDate() + 1);
        d.setHours(8, 0, 0, 0);
        return Math.floor(d.getTime() / 1000);
      });
      assert.equal(calls.schedule_draft[0].at, tomorrow8);
      let drafts = await listDrafts(tv);
      assert.deepEqual(
        drafts.map((d) => [d.subject, d.status]),
        [[first, 'scheduled']],
      );
      await page.waitForFunction(() => document.getElementById('badge-outbox').textContent === '1');

      // "Lihat" opens the drafts page.
      await page.click('#toast-root .toast-action:text("Lihat")');
      await page.waitForSelector('#main [data-page="outbox"] .outbox-table');
      const row = page.locator(`tr[data-draft-row="${drafts[0].id}"]`);
      assert.equal(await row.locator('.pill').textContent(), 'Terjadwal');
      assert.deepEqual(await row.locator('.row-actions button').evaluateAll((b) => b.map((x) => x.textContent || x.title)), [
        'Buka',
        'Batalkan jadwal',
        'Kirim sekarang',
        'Hapus draf',
      ]);
      await saveScreenshot(page, 'drafts-page');

      // Opened from the page: the schedule is named; closing unchanged keeps it.
      await row.locator('[data-draft-open]').click();
      await page.waitForSelector('[data-dialog="compose"]');
      assert.equal(await page.textContent('[data-dialog="compose"] h2'), 'Draf');
      assert.match(
        await page.textContent('[data-dialog="compose"] .notice'),
        /^Email ini dijadwalkan .+\. Mengeditnya membatalkan jadwal — pilih "Kirim nanti" lagi setelah selesai\.$/,
      );
      assert.equal(await page.inputValue('#compose-subject'), first);
      await page.click('[data-dialog="compose"] .modal-foot [data-close]');
      await waitForToast(page, `Tetap terjadwal: ${await scheduleText(page, tomorrow8)}.`);
      assert.equal((await listDrafts(tv))[0].status, 'scheduled');

      // Unschedule: a plain draft again, the badge empty.
      await row.locator('[data-draft-unschedule]').click();
      await waitForToast(page, 'Jadwal dibatalkan. Email kembali jadi draf.');
      await page.waitForFunction(
        (id) => document.querySelector(`tr[data-draft-row="${id}"] .pill`)?.textContent === 'Draf',
        drafts[0].id,
      );
      await page.waitForFunction(() => document.getElementById('badge-outbox').textContent === '');
      assert.match(await row.locator('td').nth(3).textContent(), /^Diubah /);

      // Send now, clicked twice: asked once, sent once.
      await row.locator('[data-draft-send]').dblclick();
      await waitForToast(page, 'Email terkirim.', 60000);
      assert.deepEqual(asked, [`Kirim sekarang ke ${to}?\n\nSubjek: ${first}`]);
      assert.equal(calls.send_email.length, 1);
      assert.equal(calls.send_email[0].draftId, drafts[0].id);
      await page.waitForSelector('#main [data-page="outbox"] .empty');
      assert.equal(await page.textContent('#main .empty h2'), 'Belum ada draf');
      assert.deepEqual((await waitFor('the sent mail', () => sunkMail(peers, first))).meta.rcpt_tos, ['sari@prospek-jadwal.test']);

      // A scheduled mail whose time has come: the worker sends it and the
      // page shows its "scheduled-result".
      const second = `Jadwal ${tag} dua`;
      await writeMail(second);
      await page.click('#compose-pop .pop-preset:has-text("Besok siang")');
      await page.waitForSelector('[data-dialog="compose"]', { state: 'detached' });
      drafts = await listDrafts(tv);
      assert.equal(drafts.length, 1);
      await page.waitForFunction(() => document.getElementById('badge-outbox').textContent === '1');
      const due = await tv.invoke('schedule_draft', { id: drafts[0].id, at: Math.floor(Date.now() / 1000) });
      assert.equal(due.error, undefined, due.error);
      const result = await page.waitForFunction(
        () =>
          Array.from(document.querySelectorAll('#toast-root .toast-text')).find((e) =>
            e.textContent.startsWith('Email terjadwal terkirim ke '),
          ),
        null,
        { timeout: 90000 },
      );
      assert.match(await result.evaluate((e) => e.textContent), /sari@prospek-jadwal\.test/);
      await page.waitForFunction(() => document.getElementById('badge-outbox').textContent === '');
      await page.waitForSelector('#main [data-page="outbox"] .empty');
      assert.ok(sunkMail(peers, second), 'the scheduled mail reached the sink');
    },
    { extraEnv: dialogEnv(peers) },
  );
});

// ---- templates --------------------------------------------------------------------------

test('templates: create, edit, refuse an empty name, use in compose, delete', async (t) => {
  await withApp(t, async ({ tv, page }) => {
    await openWithOfflineAccount(tv, page);
    answerQuestions(page, () => true);
    await page.click('.sidebar [data-view="templates"]');
    await page.waitForSelector('#main [data-page="templates"] .tpl-list');
    const seeded = (await tv.invoke('list_templates')).ok;
    const seq = (await tv.invoke('get_sequence_settings')).ok;
    assert.ok(seeded.length > 0, 'default templates are seeded');
    assert.equal(await page.textContent('.tpl-item.active'), seeded[0].name, 'the first template is selected');

    // A template the automatic follow-ups use says so.
    if (seq.fu1_template) {
      await page.click(`[data-tpl="${seq.fu1_template}"]`);
      await page.waitForSelector(`#tpl-form[data-tpl-id="${seq.fu1_template}"]`);
      assert.match(await page.textContent('#tpl-form .notice'), /^Template ini dipakai Follow-up otomatis tahap 1\./);
      assert.equal(await page.textContent('#tpl-form .notice b'), 'Follow-up otomatis tahap 1');
    }

    // Create.
    await page.click('[data-action="new-template"]');
    assert.equal(await page.locator('.tpl-item.active').count(), 0);
    assert.equal(await page.getAttribute('#tpl-form', 'data-tpl-id'), '0');
    assert.equal(await page.locator('#tpl-form [data-action="delete-template"]').count(), 0, 'nothing to delete yet');
    await page.fill('#tpl-name', '  Pitch uji  ');
    await page.fill('#tpl-subject', 'Kolaborasi dengan {domain}');
    await page.fill('#tpl-body', 'Hai {nama},\n\nKami suka tulisan di {domain}.');
    await page.click('[data-action="save-template"]');
    await waitForToast(page, 'Template disimpan.');
    let stored = (await tv.invoke('list_templates')).ok.find((x) => x.name === 'Pitch uji');
    assert.ok(stored, 'stored with a trimmed name');
    await page.waitForSelector(`#tpl-form[data-tpl-id="${stored.id}"]`);
    assert.equal(await page.textContent('.tpl-item.active'), 'Pitch uji');

    // Edit.  The saved template is drawn anew after the toast: the next
    // step waits for that drawing, or it would type into the old form.
    await page.fill('#tpl-body', 'Hai {nama},\n\nKami suka tulisan di {domain}. Boleh kirim artikel tamu?');
    await page.$eval('#tpl-form', (f) => { f.dataset.before = 'save'; });
    await page.click('[data-action="save-template"]');
    await waitForToast(page, 'Template disimpan.');
    await page.waitForSelector('#tpl-form:not([data-before])');
    stored = (await tv.invoke('list_templates')).ok.find((x) => x.id === stored.id);
    assert.equal(stored.body, 'Hai {nama},\n\nKami suka tulisan di {domain}. Boleh kirim artikel tamu?');

    // An empty name: the back end's refusal, the editor stays.
    await page.fill('#tpl-name', '   ');
    await page.click('[data-action="save-template"]');
    await waitForToast(page, 'Nama template wajib diisi.');
    assert.equal(await page.inputValue('#tpl-name'), '   ');

    // Use in compose: chosen with the recipient and the contact name known.
    await openCompose(page, { to: 'Budi <budi@contoh.test>', track: true });
    await page.waitForSelector('[data-dialog="compose"]');
    await page.fill('#compose-contact', 'Budi');
    await page.press('#compose-contact', 'Tab');
    await page.selectOption('#compose-template', String(stored.id));
    assert.equal(await page.inputValue('#compose-subject'), 'Kolaborasi dengan contoh.test');
    assert.equal(
      (await bodyText(page)).trim(),
      'Hai Budi,\n\nKami suka tulisan di contoh.test. Boleh kirim artikel tamu?',
    );
    // In plain mode the same template fills the text area.
    await page.click('[data-compose-mode="plain"]');
    await page.selectOption('#compose-template', String(stored.id));
    assert.equal(await page.inputValue('#compose-plain'), 'Hai Budi,\n\nKami suka tulisan di contoh.test. Boleh kirim artikel tamu?');
    await page.click('[data-compose-mode="rich"]');
    await page.evaluate(async () => (await import('/compose.js')).closeCompose());

    // Named at opening (the follow-up page's manual follow-up does this).
    await openCompose(page, { to: 'Budi <budi@contoh.test>', templateName: 'Pitch uji' });
    await page.waitForSelector('[data-dialog="compose"]');
    assert.equal(await page.$eval('#compose-template', (s) => s.selectedOptions[0].textContent), 'Pitch uji');
    assert.match(await bodyText(page), /^Hai \{nama\},/, 'without a contact name {nama} stays');
    await page.evaluate(async () => (await import('/compose.js')).closeCompose());

    // Delete: the first remaining template is selected.
    await page.click('.sidebar [data-view="templates"]');
    await page.click(`[data-tpl="${stored.id}"]`);
    await page.waitForSelector(`#tpl-form[data-tpl-id="${stored.id}"]`);
    await page.click('[data-action="delete-template"]');
    await page.waitForFunction((id) => !document.querySelector(`[data-tpl="${id}"]`), stored.id);
    const left = (await tv.invoke('list_templates')).ok;
    assert.ok(!left.some((x) => x.id === stored.id));
    assert.equal(await page.textContent('.tpl-item.active'), left[0].name);
  });
});
