// Support for the browser suite: runs `tarvelo --serve` in its own temp
// folders, drives Debian's Chromium through playwright-core, and talks to
// the bridge directly where a test needs to compare with the back end.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '..', '..', '..');
export const CHROMIUM = process.env.TV_CHROMIUM || '/usr/bin/chromium';
const START_TIMEOUT_MS = 20000;

export function binaryPath() {
  const b = process.env.TARVELO_BINARY;
  if (!b) throw new Error('TARVELO_BINARY is not set (path of the tarvelo program to test)');
  if (!fs.existsSync(b)) throw new Error(`TARVELO_BINARY ${b} does not exist`);
  return b;
}

export function tempDir(prefix = 'tv-e2e-') {
  return fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), prefix));
}

// ---- the harness peers ------------------------------------------------------

// The peers of tests/harness/up.sh, from the env file named by TV_PEERS_ENV
// (or TV_PEERS_DIR/peers.env); null when there are none.
export function loadPeers() {
  let f = process.env.TV_PEERS_ENV || '';
  if (!f && process.env.TV_PEERS_DIR) f = path.join(process.env.TV_PEERS_DIR, 'peers.env');
  if (!f || !fs.existsSync(f)) return null;
  const env = {};
  for (const line of fs.readFileSync(f, 'utf8').split('\n')) {
    const m = line.match(/^([A-Z_][A-Z0-9_]*)=(.*)$/);
    if (!m) continue;
    let v = m[2];
    if (v.length >= 2 && v.startsWith("'") && v.endsWith("'")) v = v.slice(1, -1);
    env[m[1]] = v;
  }
  const alive = (pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
    } catch {
      return false;
    }
  };
  if (!alive(env.TV_DOVECOT_PID) || !alive(env.TV_SMTP_PID)) return null;
  env.users = Object.fromEntries(
    (env.TV_TEST_USERS || '').split(/\s+/).filter(Boolean).map((up) => [up.slice(0, up.indexOf(':')), up.slice(up.indexOf(':') + 1)]),
  );
  return env;
}

// Skip (or fail under TV_REQUIRE_PEERS=1) when the peers are not running.
export function requirePeers(t) {
  const peers = loadPeers();
  if (peers) return peers;
  const why = 'no running test peers (start them with tests/harness/up.sh and set TV_PEERS_ENV)';
  if (process.env.TV_REQUIRE_PEERS === '1') throw new Error(why);
  t.skip(why);
  return null;
}

// Delivers a raw message into a test user's INBOX with Dovecot's own LDA.
export function deliverMail(peers, user, raw) {
  const r = spawnSync(peers.TV_DOVECOT_LDA, ['-c', peers.TV_DOVECOT_CONF, '-d', user], {
    input: raw,
    timeout: 20000,
  });
  if (r.status !== 0) throw new Error(`dovecot-lda for ${user} failed: ${r.stderr}`);
}

// ---- the program --------------------------------------------------------------

export class Tarvelo {
  constructor(dir, env, binary = null) {
    this.dir = dir;
    this.env = env;
    this.binary = binary;
    this.proc = null;
    this.url = '';
    this.stderr = '';
    this.urls = []; // every address the process printed, a restart's too
  }

  get dataDir() {
    return path.join(this.dir, 'data', 'com.quenmark.tarvelo');
  }

  async start() {
    const proc = spawn(this.binary || binaryPath(), ['--serve'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc = proc;
    this.startedAt = Date.now();
    this.urls = [];
    proc.stderr.on('data', (d) => {
      this.stderr += d;
    });
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      let nl;
      while ((nl = out.indexOf('\n')) >= 0) {
        const m = out.slice(0, nl).match(/TARVELO_URL (\S+)/);
        out = out.slice(nl + 1);
        if (m) this.urls.push(m[1]);
      }
    });
    await this.#useUrl(0, START_TIMEOUT_MS);
    return this;
  }

  // Waits for the address of start number `n` (0 the first; a program that
  // replaces itself in the same process prints a new one) and talks to it.
  async #useUrl(n, timeoutMs) {
    const proc = this.proc;
    const deadline = Date.now() + timeoutMs;
    while (this.urls.length <= n) {
      if (proc.exitCode !== null || proc.signalCode !== null)
        throw new Error(`tarvelo --serve exited (${proc.exitCode ?? proc.signalCode}): ${this.stderr}`);
      if (Date.now() > deadline) throw new Error(`tarvelo --serve printed no address: ${this.stderr}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    this.url = this.urls[n];
    const u = new URL(this.url);
    this.origin = u.origin;
    this.port = Number(u.port);
    this.token = new URLSearchParams(u.hash.slice(1)).get('t');
  }

  // After the program restarted itself (an installed update): the new start's
  // address, once it is printed.
  async waitForRestart(timeoutMs = 90000) {
    await this.#useUrl(this.urls.length === 0 ? 0 : this.urls.indexOf(this.url) + 1, timeoutMs);
    return this;
  }

  async stop() {
    const proc = this.proc;
    this.proc = null;
    if (!proc || proc.exitCode !== null) return;
    const exited = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  }

  // A raw request to the bridge, with full control over the headers.
  request(method, pathName, { headers = {}, body = null } = {}) {
    return new Promise((resolve, reject) => {
      const req = http.request(
        { host: '127.0.0.1', port: this.port, method, path: pathName, headers, timeout: 10000 },
        (res) => {
          // An event stream never ends: its head is the answer.
          if (res.headers['content-type']?.startsWith('text/event-stream')) {
            resolve({ status: res.statusCode, headers: res.headers, body: '' });
            req.destroy();
            return;
          }
          let data = '';
          res.setEncoding('utf8');
          res.on('data', (c) => {
            data += c;
          });
          res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
          res.on('close', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
        },
      );
      req.on('timeout', () => req.destroy(new Error('bridge request timed out')));
      req.on('error', reject);
      if (body !== null) req.write(body);
      req.end();
    });
  }

  // Calls a command as the page would; resolves with the parsed answer
  // ({ok} or {error}).
  async invoke(name, args = {}) {
    const r = await this.request('POST', '/invoke/' + encodeURIComponent(name), {
      headers: {
        'Host': `127.0.0.1:${this.port}`,
        'Authorization': `Bearer ${this.token}`,
        'Content-Type': 'application/json',
      },
      body: JSON.stringify(args),
    });
    if (r.status !== 200) throw new Error(`invoke ${name}: HTTP ${r.status}`);
    return JSON.parse(r.body);
  }

  async hasCommand(name) {
    const a = await this.invoke(name, {});
    return !(typeof a.error === 'string' && a.error === `Command ${name} not found`);
  }
}

// A tarvelo with fresh data, config and runtime folders of its own.
export async function startTarvelo({ extraEnv = {}, dir = tempDir(), binary = null } = {}) {
  for (const sub of ['data', 'config', 'cache', 'home']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  fs.mkdirSync(path.join(dir, 'run'), { recursive: true, mode: 0o700 });
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: path.join(dir, 'home'),
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    TZ: 'Asia/Jakarta',
    LANG: 'C.UTF-8',
    ...extraEnv,
  };
  // The keyring's private session bus, when the suite runs inside one.
  if (process.env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  const tv = new Tarvelo(dir, env, binary);
  await tv.start();
  return tv;
}

// ---- the browser ----------------------------------------------------------------

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--no-default-browser-check',
  '--disable-default-apps',
  '--disable-extensions',
  '--password-store=basic',
];

// A fresh profile in `dir`.
export async function openBrowser(dir) {
  const home = path.join(dir, 'browser-home');
  fs.mkdirSync(home, { recursive: true });
  return chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    env: { HOME: home, TZ: 'Asia/Jakarta', PATH: process.env.PATH || '/usr/bin:/bin' },
    locale: 'id-ID',
    timezoneId: 'Asia/Jakarta',
    // Only the mail-frame test's own loopback HTTPS server needs this; the
    // page itself is plain http on loopback.
    ignoreHTTPSErrors: true,
    viewport: { width: 1320, height: 820 },
  });
}

// One browser per test file, launched on first use with a fresh profile.
// Tests stay apart all the same: each runs its own tarvelo on its own port,
// so each has its own origin and with it its own storage.
let shared = null;
async function sharedBrowser() {
  if (!shared) {
    const dir = tempDir('tv-e2e-browser-');
    shared = { dir, context: await openBrowser(dir) };
  }
  return shared.context;
}
after(async () => {
  if (!shared) return;
  await shared.context.close().catch(() => {});
  fs.rmSync(shared.dir, { recursive: true, force: true });
  shared = null;
});

// A new tab; console errors and page errors are collected in `problems`,
// so a test can require that there are none.
async function openPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return { page, problems };
}

// Texts of the toasts now shown.
export async function toastTexts(page) {
  return page.$$eval('#toast-root .toast .toast-text', (els) => els.map((e) => e.textContent));
}

// Waits until a toast with exactly `text` is shown; returns its element.
export async function waitForToast(page, text, timeout = 15000) {
  const handle = await page.waitForFunction(
    (want) =>
      Array.from(document.querySelectorAll('#toast-root .toast')).find(
        (t) => t.querySelector('.toast-text')?.textContent === want,
      ) || null,
    text,
    { timeout },
  );
  return handle.asElement();
}

// Runs fn(ctx) with a tarvelo and a browser, cleaned up afterwards.
// opts.extraEnv: more environment for tarvelo, or a function of the temp
// folder that gives it; opts.binary: the program to run (a function of the
// temp folder, or a path), by default TARVELO_BINARY.
export async function withApp(t, fn, opts = {}) {
  const dir = tempDir();
  let tv = null;
  let tab = null;
  try {
    const extraEnv = typeof opts.extraEnv === 'function' ? opts.extraEnv(dir) : opts.extraEnv || {};
    const binary = typeof opts.binary === 'function' ? opts.binary(dir) : opts.binary || null;
    tv = await startTarvelo({ dir, extraEnv, binary });
    const context = await sharedBrowser();
    tab = await openPage(context);
    return await fn({ tv, dir, context, ...tab });
  } finally {
    if (tab) await tab.page.close().catch(() => {});
    if (tv) await tv.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Runs a Python `script` on the program's database (sys.argv[1]) with the
// JSON `value` (sys.argv[2]); answers what it printed.  For a stopped
// program: the data folder is prepared by a first start.
function onDatabase(tv, script, value, what) {
  const db = path.join(tv.dataDir, 'tarvelo.db');
  const r = spawnSync('/usr/bin/python3', ['-c', 'import sqlite3,sys,json,time\n' + script, db, JSON.stringify(value)], {
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`cannot ${what}: ${r.stderr}`);
  return r.stdout.trim();
}

// Stores an account row directly (for views that need one without going
// through the servers).
export function insertAccountRow(tv, account) {
  const script =
    'a=json.loads(sys.argv[2])\n' +
    'c=sqlite3.connect(sys.argv[1])\n' +
    'c.execute("INSERT INTO accounts(name,email,imap_host,imap_port,imap_security,smtp_host,smtp_port,' +
    'smtp_security,username,signature,created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",' +
    '(a["name"],a["email"],a["imap_host"],a["imap_port"],a["imap_security"],a["smtp_host"],a["smtp_port"],' +
    'a["smtp_security"],a["username"],"",int(time.time())))\n' +
    'c.commit()\n' +
    'print(c.execute("SELECT max(id) FROM accounts").fetchone()[0])\n';
  return Number(onDatabase(tv, script, account, 'store the account row'));
}

// Points a stored account at another IMAP port (port 1 of loopback: a
// server that is not there), without the servers' test that save_account
// makes.
export function setAccountImapPort(tv, id, port) {
  const script =
    'v=json.loads(sys.argv[2])\n' +
    'c=sqlite3.connect(sys.argv[1])\n' +
    'c.execute("UPDATE accounts SET imap_port=? WHERE id=?",(v["port"],v["id"]))\n' +
    'c.commit()\n';
  onDatabase(tv, script, { id, port }, 'change the account row');
}

// The account of a harness user over implicit TLS, as the editor sends it
// to save_account; `extra` overrides fields.
export function harnessAccount(peers, user, name, extra = {}) {
  return {
    id: 0,
    name,
    email: user,
    username: user,
    imap_host: peers.TV_IMAP_HOST,
    imap_port: Number(peers.TV_IMAPS_PORT),
    imap_security: 'ssl',
    smtp_host: peers.TV_SMTP_HOST,
    smtp_port: Number(peers.TV_SMTP_TLS_PORT),
    smtp_security: 'ssl',
    signature_html: '',
    signature: '',
    ...extra,
  };
}

// An account that never reaches a server (port 1), for what stays local.
export function offlineAccount(name = 'Uji', email = 'uji@contoh.test') {
  return {
    name,
    email,
    imap_host: '127.0.0.1',
    imap_port: 1,
    imap_security: 'ssl',
    smtp_host: '127.0.0.1',
    smtp_port: 1,
    smtp_security: 'ssl',
    username: email,
  };
}

// Restarts the program with `account` stored, opens the page and waits
// until the first synchronisation (which fails against port 1) is over.
// Returns the account's id.
export async function openWithOfflineAccount(tv, page, account = offlineAccount()) {
  await tv.stop();
  const id = insertAccountRow(tv, account);
  await tv.start();
  await page.goto(tv.url);
  await page.waitForFunction(() =>
    /^(Terakhir sinkron|Sinkron gagal)/.test(document.getElementById('sync-status').textContent),
  );
  return id;
}

// Saves a screenshot of the page (or of one element, a locator) as a build
// artifact: into TV_E2E_ARTIFACTS (the e2e script sets it to a folder of the
// build tree), else into build/e2e-artifacts of the source tree.  Returns
// the file's path.
export async function saveScreenshot(page, name, element = null) {
  const dir = process.env.TV_E2E_ARTIFACTS || path.join(SOURCE_DIR, 'build', 'e2e-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  if (element) await element.screenshot({ path: file });
  else await page.screenshot({ path: file });
  return file;
}

// Waits until `check()` holds (asking again every 250 ms); answers its value.
export async function eventually(check, what, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// Puts a recorder in place of the compose dialog, for tests of the views
// that open it.  The page opens the dialog only through its registered part
// "compose": here that part records each open(options) in
// window.__composed, and the dialog module itself is not loaded.
export function recordCompose(page) {
  return page.route('**/compose.js', (r) =>
    r.fulfill({
      contentType: 'text/javascript',
      body:
        "import { registerPart } from './registry.js';\n" +
        "registerPart('compose', { open(o) { (window.__composed ||= []).push(o); return null; }, isOpen: () => false });\n",
    }),
  );
}
