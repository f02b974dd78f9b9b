// The update check and installation from the interface: a copy of the
// program asks a local update host (the maker's two host names routed to it
// through the testing build's seam), shows what it finds in the settings
// and in the sidebar card, reports a refused build, and installs the next
// version (the same program built as 0.9.5), which restarts in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, binaryPath, waitForToast, toastTexts, tempDir, saveScreenshot } from './lib/harness.mjs';
import { startUpdateHost, routeEnv, UPDATE_PRIMARY } from './lib/fixtures.mjs';

const MANIFEST = '/tarvelo/latest.json';
const BUILD = '/builds/tarvelo-0.9.5';
const NOTES = 'Perbaikan sinkron.\nBaris kedua.';

function nextBinary() {
  return process.env.TARVELO_NEXT_BINARY || path.join(path.dirname(binaryPath()), 'tarvelo_next');
}

function manifest(version, signature) {
  return JSON.stringify({
    version,
    notes: NOTES,
    pub_date: '2026-03-01T08:00:00Z',
    platforms: { 'linux-x86_64': { url: `https://${UPDATE_PRIMARY}${BUILD}`, signature } },
  });
}

async function openSettings(page) {
  await page.click('.sidebar [data-open-settings]');
  await page.waitForSelector('[data-dialog="settings"] #upd-check');
}

// "Cek update" in the settings: the status it ends with.  The dialog is
// left open.
async function checkInSettings(page) {
  if (!(await page.locator('[data-dialog="settings"]').count())) await openSettings(page);
  await page.click('[data-action="check-update"]');
  await page.waitForFunction(() => {
    const t = document.getElementById('upd-status')?.textContent;
    return t && t !== 'Mengecek…';
  });
  return page.textContent('#upd-status');
}

const closeSettings = (page) => page.click('[data-dialog="settings"] .modal-foot [data-close]');

test('the update card: a check from the settings, a refused build, and the next version installed', async (t) => {
  if (!fs.existsSync(nextBinary())) {
    t.skip(`no next-version build at ${nextBinary()} (the tarvelo_next target of a testing build)`);
    return;
  }
  const hostDir = tempDir('tv-e2e-updates-');
  const host = await startUpdateHost(hostDir);
  const next = fs.readFileSync(nextBinary());
  let program = '';
  try {
    await withApp(
      t,
      async ({ tv, page, problems }) => {
        const before = fs.readFileSync(program);
        await page.goto(tv.url);
        await page.waitForSelector('.welcome');
        await openSettings(page);
        assert.equal(await page.textContent('#app-version'), '0.9.4');

        // Nothing served: the back end's failure text, unchanged.
        const failure = (await tv.invoke('check_update')).error;
        assert.match(failure, /^Gagal cek update: /);
        assert.equal(await checkInSettings(page), failure);
        assert.equal(await page.locator('#update-slot .update-card').count(), 0);

        // The running version: nothing to install.
        host.put(MANIFEST, manifest('0.9.4', host.key.sign(next)));
        assert.equal(await checkInSettings(page), 'Sudah versi terbaru.');

        // A newer version whose file does not match its signature.
        host.put(BUILD, next);
        host.put(MANIFEST, manifest('0.9.5', host.key.sign(Buffer.from('another build'))));
        assert.equal(await checkInSettings(page), 'Versi 0.9.5 tersedia Install & restart');
        const card = page.locator('#update-slot .update-card');
        assert.equal(await card.locator('strong').textContent(), 'Update 0.9.5 tersedia');
        assert.equal(await card.locator('p').textContent(), 'Perbaikan sinkron.', 'the first line of the notes');
        await saveScreenshot(page, 'update-card', page.locator('.sidebar'));

        // Asked first; "no" sends nothing.
        const installs = [];
        page.on('request', (r) => {
          if (r.url().endsWith('/invoke/install_update')) installs.push(r.url());
        });
        let question = '';
        page.once('dialog', (d) => {
          question = d.message();
          d.dismiss();
        });
        await page.click('[data-dialog="settings"] [data-install-update]');
        await page.waitForTimeout(300);
        assert.equal(
          question,
          'Pasang Tarvelo 0.9.5 sekarang?\n\nAplikasi akan menutup sebentar lalu terbuka lagi. Akun, email, draf, dan antrean follow-up tetap aman.\n\nIsi update:\n' +
            NOTES,
        );
        assert.deepEqual(installs, []);

        await closeSettings(page);
        page.once('dialog', (d) => d.accept());
        await card.locator('[data-install-update]').click();
        await waitForToast(page, 'Mengunduh update… aplikasi akan restart otomatis.');
        const refused = await waitForToast(page, 'Update gagal dipasang: the signature does not match the downloaded file', 60000);
        assert.ok(await refused.evaluate((el) => el.classList.contains('error')));
        assert.ok(
          !(await toastTexts(page)).includes('Mengunduh update… aplikasi akan restart otomatis.'),
          'no progress toast left beside the failure',
        );
        assert.ok(fs.readFileSync(program).equals(before), 'the program is untouched');

        // A later check that finds nothing removes the card.
        host.put(MANIFEST, manifest('0.9.4', host.key.sign(next)));
        assert.equal(await checkInSettings(page), 'Sudah versi terbaru.');
        assert.equal(await card.count(), 0);

        // The signed next version: installed, and the program starts again in place.
        host.put(MANIFEST, manifest('0.9.5', host.key.sign(next)));
        await checkInSettings(page);
        await card.waitFor();
        await closeSettings(page);
        const pid = tv.proc.pid;
        page.once('dialog', (d) => d.accept());
        await card.locator('[data-install-update]').click();
        await waitForToast(page, 'Mengunduh update… aplikasi akan restart otomatis.');
        await tv.waitForRestart(120000);
        assert.equal(tv.proc.pid, pid, 'the same process');
        assert.ok(fs.readFileSync(program).equals(next), 'the program file is the next version');

        // The new start may keep the port: a fresh load, not a change of the
        // address fragment, so the page takes the new token.
        await page.goto('about:blank');
        await page.goto(tv.url);
        await page.waitForSelector('.welcome');
        await openSettings(page);
        assert.equal(await page.textContent('#app-version'), '0.9.5');
        assert.equal(await checkInSettings(page), 'Sudah versi terbaru.');
        assert.equal(await page.locator('#update-slot .update-card').count(), 0);
        const leftovers = fs.readdirSync(path.dirname(program)).filter((n) => n !== 'tarvelo');
        assert.deepEqual(leftovers, [], 'the old program is removed once the new one runs');
        assert.deepEqual(
          problems.filter((p) => !/Failed to load resource|net::ERR_/.test(p)),
          [],
        );
      },
      {
        // A copy the updater may replace, in a folder of its own.
        binary: (dir) => {
          program = path.join(dir, 'bin', 'tarvelo');
          fs.mkdirSync(path.dirname(program), { recursive: true });
          fs.copyFileSync(binaryPath(), program);
          fs.chmodSync(program, 0o755);
          return program;
        },
        extraEnv: (dir) => routeEnv(path.join(dir, 'routes'), host),
      },
    );
  } finally {
    await host.close();
    fs.rmSync(hostDir, { recursive: true, force: true });
  }
});
