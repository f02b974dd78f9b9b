// The team panel and the guide sign-up against a loopback fake of the
// maker's services (the API, the remote configuration on the update hosts
// and the sign-up endpoint), reached through the testing build's routes.
// The commands of team mode and the sign-up are built on their own: until
// the back end has them, the steps that need them skip with the reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, offlineAccount, insertAccountRow, waitForToast, saveScreenshot, tempDir } from './lib/harness.mjs';
import { startFakeMaker, routeEnv, LEADS_HOST } from './lib/fixtures.mjs';
import { recordedOps } from './lib/mailbox.mjs';

const ACCOUNT = offlineAccount('Ayu Tim', 'ayu.tim@contoh.test');

// The program with the fake maker (which also answers, with 404, the update
// checks on the update hosts), its desktop operations recorded, one account
// stored unless `withAccount` is false.
async function makerApp(t, fn, { withAccount = true } = {}) {
  const base = tempDir('tv-e2e-maker-');
  const maker = await startFakeMaker(path.join(base, 'maker'));
  try {
    await withApp(
      t,
      async (ctx) => {
        if (withAccount) {
          await ctx.tv.stop();
          insertAccountRow(ctx.tv, ACCOUNT);
          await ctx.tv.start();
        }
        return fn({ ...ctx, maker });
      },
      {
        extraEnv: (dir) => ({
          ...routeEnv(path.join(dir, 'routes'), maker),
          TARVELO_TEST_RECORD: path.join(dir, 'desktop-record.jsonl'),
        }),
      },
    );
  } finally {
    await maker.close();
    fs.rmSync(base, { recursive: true, force: true });
  }
}

async function openSettings(page) {
  await page.click('.sidebar [data-open-settings]');
  await page.waitForSelector('[data-dialog="settings"] #team-panel h3');
}

// The product's pages the sign-up dialog links to.
const GUIDE_URL = 'https://quenmark.com/tarvelo/panduan-outreach';
const PRIVACY_URL = 'https://quenmark.com/tarvelo/privasi';

const NOT_BUILT = (name) => `the back end has no ${name} command yet ("Command ${name} not found")`;

const panelText = (page, sel) => page.textContent(`#team-panel ${sel}`);

test('the team panel: create, copy the code, dashboard, upload, leave and join against the fake maker', async (t) => {
  await makerApp(t, async ({ tv, dir, page, context, maker, problems }) => {
    if (!(await tv.hasCommand('team_current'))) return t.skip(NOT_BUILT('team_current'));
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: tv.origin });
    await page.goto(tv.url);
    await page.waitForSelector('#account-nav .acc-entry');
    await openSettings(page);

    // No team yet: the two forms and the sharing note.
    assert.match(await panelText(page, ''), /^TimMode Tim: Admin tim memantau outreach semua anggota/);
    assert.equal(await page.getAttribute('#team-name', 'placeholder'), 'mis. Tim SEO Quenmark');
    assert.equal(await page.getAttribute('#team-code', 'placeholder'), '8 huruf dari Admin tim');
    assert.equal(
      await panelText(page, '.team-share'),
      'Yang dibagikan ke Admin tim: domain & email kontak prospek, kampanye, status, harga link, waktu kirim/follow-up/balasan, dan subjek. Isi email tidak dibagikan.',
    );
    await saveScreenshot(page, 'team-panel-without-team', page.locator('#team-panel'));

    // Both fields are needed before anything is sent.
    await page.fill('#team-name', 'Tim Uji');
    await page.click('[data-team="create"]');
    assert.equal(await panelText(page, '#team-error'), 'Isi nama tim dan nama Anda.');
    await page.click('[data-team="join"]');
    assert.equal(await panelText(page, '#team-error'), 'Isi kode undangan dan nama Anda.');
    assert.equal(maker.calls.filter((c) => c.host === 'api.quenmark.com').length, 0);

    // Create: trimmed names, the admin's view, the invite code.
    await page.fill('#team-name', '  Tim Uji  ');
    await page.fill('#team-member-create', ' Ayu ');
    await page.click('[data-team="create"]');
    await waitForToast(page, 'Tim dibuat. Bagikan kode undangan ke anggota tim.', 30000);
    assert.deepEqual(JSON.parse(maker.callsOf('team_create')[0].body), { member_name: 'Ayu', team_name: 'Tim Uji' });
    assert.equal(await panelText(page, '.team-summary'), 'Tim Uji · Admin tim · 1 anggota · Anda: Ayu');
    assert.equal(await panelText(page, '.team-code'), 'KODE0000');
    assert.equal(await page.locator('#team-panel .team-inactive').count(), 0);
    assert.equal(await panelText(page, '#team-error'), '', 'the error line is cleared by the next click');
    await saveScreenshot(page, 'team-panel', page.locator('#team-panel'));

    await page.click('[data-team="copy-code"]');
    await waitForToast(page, 'Kode undangan disalin.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'KODE0000');

    await page.click('[data-team="dashboard"]');
    const opened = async () => recordedOps(dir, 'open_url').map((l) => l.url);
    await page.waitForFunction(() => true);
    for (let i = 0; i < 100 && (await opened()).length === 0; i++) await page.waitForTimeout(100);
    assert.deepEqual(await opened(), ['https://dash.test/t/KODE0000']);

    // An upload at once: the line tells the time.  The statistics timer's
    // first run, 4 s after the start, uploads too once a team is stored:
    // let it pass first, or it can land between the count and the click.
    const sinceStart = Date.now() - tv.startedAt;
    if (sinceStart < 8000) await page.waitForTimeout(8000 - sinceStart);
    const syncs = maker.callsOf('team_sync').length;
    await page.click('[data-team="sync"]');
    await page.waitForFunction(() => /^Tersinkron \d\d\.\d\d\.$/.test(document.getElementById('team-sync-line')?.textContent));
    assert.equal(maker.callsOf('team_sync').length, syncs + 1);

    // The service turns the team off: the refused upload leaves the stored
    // team inactive, which is no error, only nothing sent.
    maker.setAllActive(false);
    await page.click('[data-team="sync"]');
    await page.waitForFunction(
      () => document.getElementById('team-sync-line')?.textContent === 'Tim tidak aktif, tidak ada yang dikirim.',
    );
    assert.equal(await panelText(page, '#team-error'), '');
    await page.click('[data-dialog="settings"] .modal-foot [data-close]');
    await openSettings(page);
    assert.equal(
      await panelText(page, '.team-inactive'),
      'Tim ini tidak aktif: tidak ada data yang dikirim ke dasbor tim.',
      'an admin is not told to ask the admin',
    );
    const before = maker.callsOf('team_sync').length;
    await page.click('[data-team="sync"]');
    await page.waitForFunction(
      () => document.getElementById('team-sync-line')?.textContent === 'Tim tidak aktif, tidak ada yang dikirim.',
    );
    assert.equal(maker.callsOf('team_sync').length, before, 'no upload for a team the service still calls inactive');

    // A failing service: its text in the error line, cleared by the next click.
    maker.script('team_status', { status: 500, body: '<html>rusak</html>' });
    await page.click('[data-team="sync"]');
    await page.waitForFunction(() => document.getElementById('team-error')?.textContent === 'Server menolak permintaan (HTTP 500).');
    assert.equal(await page.isEnabled('[data-team="sync"]'), true, 'the buttons are back');

    // Leaving asks first.
    let question = '';
    page.once('dialog', (d) => {
      question = d.message();
      d.dismiss();
    });
    await page.click('[data-team="leave"]');
    await page.waitForTimeout(200);
    assert.equal(question, 'Keluar dari tim? Data outreach Anda dihapus dari dasbor tim (data di komputer ini tetap).');
    assert.equal(maker.callsOf('team_leave').length, 0);
    page.once('dialog', (d) => d.accept());
    await page.click('[data-team="leave"]');
    await waitForToast(page, 'Anda keluar dari tim.', 30000);
    await page.waitForSelector('#team-panel [data-team="create"]');

    // Join: the service's refusal unchanged, then a team of someone else.
    const code = maker.addTeam('Tim Sari', false);
    await page.fill('#team-code', 'SALAH000');
    await page.fill('#team-member-join', 'Ayu');
    await page.click('[data-team="join"]');
    await page.waitForFunction(() => document.getElementById('team-error')?.textContent === 'Kode undangan tidak ditemukan.');
    await page.fill('#team-code', code);
    await page.click('[data-team="join"]');
    await waitForToast(page, 'Bergabung dengan tim Tim Sari.', 30000);
    assert.equal(await panelText(page, '.team-summary'), 'Tim Sari · Anggota · 2 anggota · Anda: Ayu');
    assert.equal(
      await panelText(page, '.team-inactive'),
      'Tim ini tidak aktif: tidak ada data yang dikirim ke dasbor tim. Hubungi Admin tim Anda.',
    );

    // The stored team is drawn after a reload, without a request.
    const apiCalls = maker.calls.length;
    await page.reload();
    await page.waitForSelector('#account-nav .acc-entry');
    await openSettings(page);
    assert.equal(await panelText(page, '.team-summary'), 'Tim Sari · Anggota · 2 anggota · Anda: Ayu');
    assert.equal(maker.calls.filter((c, i) => i >= apiCalls && c.host === 'api.quenmark.com').length, 0);
    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});

test('the sign-up form: its checks in order, a refusal, and a sign-up with its guide link', async (t) => {
  await makerApp(t, async ({ tv, dir, page, maker, problems }) => {
    const sent = [];
    await page.route('**/invoke/submit_optin', async (route) => {
      sent.push(JSON.parse(route.request().postData()).form);
      await route.continue();
    });
    await page.goto(tv.url);
    await page.waitForSelector('#account-nav .acc-entry');
    await openSettings(page);
    await page.click('[data-optin-open]');
    await page.waitForSelector('[data-dialog="optin"]');
    assert.equal(await page.textContent('[data-dialog="optin"] h2'), 'Panduan outreach gratis');
    assert.deepEqual(await page.$$eval('[data-dialog="optin"] .modal-foot button', (b) => b.map((x) => x.textContent)), [
      'Batal',
      'Kirim panduannya',
    ]);
    assert.equal(await page.inputValue('#optin-form input[name="email"]'), ACCOUNT.email, 'the first account');
    assert.equal(await page.inputValue('#optin-form input[name="name"]'), ACCOUNT.name);
    assert.equal(await page.getAttribute('#optin-form input[name="name"]', 'maxlength'), '100');
    assert.equal(await page.getAttribute('#optin-form input[name="company"]', 'maxlength'), '150');
    for (const sel of ['role', 'volume']) {
      assert.equal(await page.inputValue(`#optin-form select[name="${sel}"]`), '', `${sel} starts unchosen`);
      assert.equal(await page.$eval(`#optin-form select[name="${sel}"] option`, (o) => [o.textContent, o.disabled].join()), 'Pilih…,true');
    }
    assert.equal(await page.getAttribute('[data-dialog="optin"] a[data-ext]', 'href'), PRIVACY_URL);
    assert.equal(await page.locator('#optin-done').count(), 0);

    // The checks, in order; none of them sends anything.
    const error = () => page.textContent('#optin-error');
    const send = () => page.click('#optin-send');
    for (const bad of ['', 'bukan-alamat', 'a b@contoh.test', 'a@contoh.c', '@contoh.test', 'a@contoh', 'a@@contoh.test']) {
      await page.fill('#optin-form input[name="email"]', bad);
      await send();
      assert.equal(await error(), 'Masukkan alamat email yang valid.', bad);
    }
    await page.fill('#optin-form input[name="email"]', '  Ayu.Tim@Contoh.test ');
    await send();
    assert.equal(await error(), 'Pilih jenis pekerjaan dan volume outreach.');
    await page.selectOption('#optin-form select[name="role"]', 'freelance');
    await send();
    assert.equal(await error(), 'Pilih jenis pekerjaan dan volume outreach.', 'the volume too');
    await page.selectOption('#optin-form select[name="volume"]', '>1000');
    await send();
    assert.equal(await error(), 'Centang persetujuan agar kami bisa mengirim panduannya.');
    assert.deepEqual(sent, []);

    if (!(await tv.hasCommand('submit_optin'))) return t.skip(NOT_BUILT('submit_optin'));

    // No sign-up endpoint: the back end's text, and the button back.
    await page.check('#optin-form input[name="consent"]');
    await page.fill('#optin-form input[name="company"]', '  Agensi Ayu ');
    await send();
    await page.waitForFunction(() => document.getElementById('optin-error')?.textContent === 'Server sedang tidak bisa dihubungi. Coba lagi nanti.');
    assert.equal(await page.textContent('#optin-send'), 'Kirim panduannya');
    assert.equal(await page.isEnabled('#optin-send'), true);
    assert.deepEqual(sent[0], {
      email: 'Ayu.Tim@Contoh.test',
      name: ACCOUNT.name,
      role: 'freelance',
      volume: '>1000',
      company: 'Agensi Ayu',
      consent: true,
    });

    // The endpoint refuses, then accepts.
    maker.setConfig(JSON.stringify({ leads_endpoint: `https://${LEADS_HOST}/daftar` }));
    maker.script('/daftar', { status: 500, body: 'rusak' });
    await send();
    await page.waitForFunction(() => document.getElementById('optin-error')?.textContent === 'Server menolak kiriman (HTTP 500). Coba lagi nanti.');
    await send();
    const toast = await waitForToast(page, 'Terkirim! Panduan juga dikirim ke email Anda.', 30000);
    assert.equal(await page.locator('[data-dialog="optin"]').count(), 0, 'the form closed');
    const signup = maker.callsOf('/daftar').at(-1);
    const fields = Object.fromEntries(new URLSearchParams(signup.body));
    assert.equal(fields.email, 'ayu.tim@contoh.test');
    assert.equal(fields.company, 'Agensi Ayu');
    assert.match((await tv.invoke('get_setting', { key: 'optin_done' })).ok, /^\d+$/);
    await (await toast.$('.toast-action')).click();
    for (let i = 0; i < 100 && recordedOps(dir, 'open_url').length === 0; i++) await page.waitForTimeout(100);
    assert.deepEqual(recordedOps(dir, 'open_url').map((l) => l.url), [GUIDE_URL]);

    // Opened again: the earlier sign-up is told.
    await openSettings(page);
    await page.click('[data-optin-open]');
    await page.waitForSelector('#optin-done');
    assert.equal(await page.textContent('#optin-done'), 'Anda sudah pernah mendaftar. Mengirim lagi akan memperbarui data Anda.');
    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});

// The prompt's first look is 8 s after the start: a look that shows nothing
// is judged 11 s after the page loaded.
const PROMPT_WAIT_MS = 11000;

test('the sign-up prompt comes once, only with an account, an available service and no open dialog', async (t) => {
  await makerApp(
    t,
    async ({ tv, page, maker }) => {
      if (!(await tv.hasCommand('submit_optin'))) return t.skip(NOT_BUILT('optin_available'));
      const shown = async () => (await tv.invoke('get_setting', { key: 'optin_shown' })).ok;
      const config = JSON.stringify({ leads_endpoint: `https://${LEADS_HOST}/daftar` });
      maker.setConfig(config);

      // No account: nothing.
      await page.goto(tv.url);
      await page.waitForSelector('.welcome');
      await page.waitForTimeout(PROMPT_WAIT_MS);
      assert.equal(await page.locator('[data-dialog="optin"]').count(), 0, 'no prompt without an account');
      assert.equal(await shown(), null);

      await tv.stop();
      insertAccountRow(tv, ACCOUNT);
      await tv.start();

      // The service cannot take sign-ups: nothing.
      maker.setConfig(null);
      await page.goto('about:blank');
      await page.goto(tv.url);
      await page.waitForSelector('#account-nav .acc-entry');
      await page.waitForTimeout(PROMPT_WAIT_MS);
      assert.equal(await page.locator('[data-dialog="optin"]').count(), 0, 'no prompt while the service is unavailable');
      assert.equal(await shown(), null);

      // Another dialog is open: nothing, and the prompt stays due.
      maker.setConfig(config);
      await page.reload();
      await page.waitForSelector('#account-nav .acc-entry');
      await openSettings(page);
      await page.waitForTimeout(PROMPT_WAIT_MS);
      assert.equal(await page.locator('[data-dialog="settings"]').count(), 1, 'the settings stay');
      assert.equal(await shown(), null);

      // Everything holds: the first-run form, once.
      const loaded = Date.now();
      await page.reload();
      await page.waitForSelector('#account-nav .acc-entry');
      await page.waitForSelector('[data-dialog="optin"]', { timeout: 20000 });
      assert.ok(Date.now() - loaded >= 7000, 'not before 8 s after the start');
      assert.equal(await page.textContent('[data-dialog="optin"] h2'), 'Selamat datang di Tarvelo');
      const at = Number(await shown());
      assert.ok(Math.abs(at - Date.now() / 1000) < 60, `optin_shown holds the time: ${at}`);
      await page.click('[data-dialog="optin"] .modal-foot button:has-text("Nanti saja")');
      assert.equal(await page.locator('[data-dialog="optin"]').count(), 0);

      await page.reload();
      await page.waitForSelector('#account-nav .acc-entry');
      await page.waitForTimeout(PROMPT_WAIT_MS);
      assert.equal(await page.locator('[data-dialog="optin"]').count(), 0, 'never again, also after "Nanti saja"');
    },
    { withAccount: false },
  );
});
