// The settings dialog ("Pengaturan"): the panel of team mode, the
// application's switches, read marking, the health of the sending domains,
// the automatic follow-up sequence, the guide sign-up, and the version with
// the update check and address.  Registered as the part "settings".
import * as platform from './platform.js';
import { state, shared, callCommand, showToast, local, byId } from './state.js';
import { html, setHtml } from './html.js';
import { formatHour } from './formats.js';
import { loadSequenceSettings } from './shell.js';
import { notificationsAllowed, notify } from './notify.js';
import { checkForUpdate } from './update-card.js';
import { registerPart, registerAction } from './registry.js';
import { senderHealthRows, loadSenderHealth } from './sender-health.js';
import { renderTeamPanel, loadCurrentTeam } from './team-panel.js';

// The sequence settings used when the back end gives none.
export const DEFAULT_SEQUENCE = Object.freeze({
  fu1_days: 3,
  fu2_days: 4,
  fu1_template: null,
  fu2_template: null,
  start_hour: 8,
  end_hour: 17,
  skip_weekend: true,
  daily_cap: 40,
  include_quote: true,
  default_on: true,
});

// The built-in manifest address, shown as the field's placeholder.
const BUILTIN_UPDATE_URL = 'https://update.quenmark.com/tarvelo/latest.json';

const READ_MODES = [
  ['now', 'Langsung'],
  ['delay', 'Setelah 3 detik dibuka'],
  ['never', 'Tidak pernah (manual)'],
];

const SHORTCUTS = [
  ['Shift+I', 'tandai dibaca'],
  ['U', 'belum dibaca'],
  ['Shift+Esc', 'tandai semua dibaca'],
  ['Ctrl+A', 'pilih semua'],
  ['Shift+klik', 'pilih rentang'],
  ['E', 'arsipkan'],
  ['Del', 'hapus'],
];

let opening = 0;

async function readSetting(key) {
  try {
    return await callCommand('get_setting', { key });
  } catch {
    return null;
  }
}

// The desktop here is not Windows: the labels of start at log-in and of the
// sounds name what this platform does (its desktop's sound theme and log-in).
function toggle(id, label, hint, checked) {
  return html`<div class="set-toggle"><label class="check"><input type="checkbox" id="${id}"${checked && html` checked`}> ${label}</label><p class="hint">${hint}</p></div>`;
}

function range(from, to) {
  const out = [];
  for (let i = from; i <= to; i++) out.push(i);
  return out;
}

// Options of a number, the stored value kept even outside the range.
function numberOptions(values, selected, label = String) {
  const all = values.includes(selected) || !Number.isInteger(selected) ? values : [...values, selected].sort((a, b) => a - b);
  return all.map((v) => html`<option value="${v}"${v === selected && html` selected`}>${label(v)}</option>`);
}

// Every template, and "— Teks bawaan —" chosen when no template is chosen
// or the chosen one no longer exists.
function templateOptions(selected) {
  const templates = Array.isArray(state.templates) ? state.templates : [];
  const known = selected !== null && selected !== undefined && templates.some((t) => Number(t.id) === Number(selected));
  return [
    html`<option value=""${!known && html` selected`}>— Teks bawaan —</option>`,
    ...templates.map((t) => html`<option value="${t.id}"${known && Number(t.id) === Number(selected) && html` selected`}>${t.name}</option>`),
  ];
}

function sequenceSection(s) {
  return html`<section class="set-section" id="seq-section"
    ><h3>Follow-up otomatis</h3
    ><div class="seq-line"><span class="seq-label">Follow-up 1</span><input type="number" id="seq-fu1-days" class="seq-num" min="1" max="30" value="${s.fu1_days}"
    ><span>hari setelah email pertama · template</span><select id="seq-fu1-template">${templateOptions(s.fu1_template)}</select></div
    ><div class="seq-line"><span class="seq-label">Follow-up 2</span><input type="number" id="seq-fu2-days" class="seq-num" min="1" max="30" value="${s.fu2_days}"
    ><span>hari setelah follow-up 1 · template</span><select id="seq-fu2-template">${templateOptions(s.fu2_template)}</select></div
    ><div class="seq-line"><span class="seq-label">Jam kirim</span><select id="seq-start">${numberOptions(range(0, 22), s.start_hour, formatHour)}</select
    ><span>sampai</span><select id="seq-end">${numberOptions(range(2, 24), s.end_hour, formatHour)}</select><span class="hint">waktu komputer ini</span></div
    ><div class="seq-line"><span class="seq-label">Batas harian</span><input type="number" id="seq-cap" class="seq-num" min="1" max="500" value="${s.daily_cap}"
    ><span>email/hari per akun</span><span class="hint">(dihitung dari semua email terkirim; sisanya lanjut besok)</span></div
    ><label class="check"><input type="checkbox" id="seq-skip-weekend"${s.skip_weekend && html` checked`}> Tidak mengirim Sabtu &amp; Minggu</label
    ><label class="check"><input type="checkbox" id="seq-quote"${s.include_quote && html` checked`}> Kutip email sebelumnya di bawah follow-up</label
    ><p class="hint">Prospek langsung ingat konteksnya tanpa scroll ke email lama.</p
    ><label class="check"><input type="checkbox" id="seq-default-on"${s.default_on && html` checked`}> Centang "Follow-up otomatis" secara default</label
    ><p class="hint">Untuk outreach baru di composer. Tetap bisa dimatikan per prospek.</p
    ><p class="notice">Sebelum setiap follow-up, Tarvelo mengecek inbox dulu. Berhenti otomatis kalau prospek membalas, email bounce, atau status prospek diubah. Balasan otomatis (cuti/out of office) tidak menghentikan follow-up. Antar email diberi jeda acak 2–7 menit.</p
    ><p class="error-line" id="seq-error" role="alert"></p></section>`;
}

function updateStatus() {
  const u = shared.lastUpdate;
  return u
    ? html`<span>Versi ${u.version} tersedia</span> <button type="button" class="btn small primary" data-install-update>Install &amp; restart</button>`
    : html``;
}

export async function openSettings() {
  const ticket = ++opening;
  const [tray, autostartOn, autoRead, seq, templates, updateUrl, team, version] = await Promise.all([
    readSetting('close_to_tray'),
    platform.autostart.isEnabled().catch(() => false),
    readSetting('auto_read_auto'),
    callCommand('get_sequence_settings', {}).catch(() => null),
    callCommand('list_templates', {}).catch(() => null),
    readSetting('update_url'),
    loadCurrentTeam(),
    platform.version().catch(() => ''),
  ]);
  if (ticket !== opening) return;
  if (seq && typeof seq === 'object') state.seq = seq;
  if (Array.isArray(templates)) state.templates = templates;
  const s = { ...DEFAULT_SEQUENCE, ...(seq && typeof seq === 'object' ? seq : {}) };
  const accounts = [...state.accounts];

  setHtml(
    byId('modal-root'),
    html`<div class="modal-backdrop"><div class="modal settings" role="dialog" aria-modal="true" data-dialog="settings"><div class="modal-head"><h2>Pengaturan</h2><button type="button" class="icon-btn" data-close title="Tutup">×</button></div><div class="modal-body"><section class="set-section team-panel" id="team-panel"></section><section class="set-section"><h3>Aplikasi</h3>${[
      toggle(
        'set-notify',
        'Notifikasi desktop',
        'Email baru saat aplikasi tidak aktif, pengingat follow-up, hasil kirim terjadwal & follow-up otomatis.',
        local.get('tv-notify') !== 'off',
      ),
      toggle(
        'set-sound',
        'Suara notifikasi',
        'Bunyi email baru dan pengingat follow-up dari tema suara desktop. Mode Jangan Ganggu / Do Not Disturb desktop tetap membisukannya.',
        local.get('tv-notify-sound') !== 'off',
      ),
      toggle(
        'set-tray',
        'Tetap berjalan di tray saat jendela ditutup',
        'Wajib aktif agar email terjadwal, follow-up otomatis & sinkron tetap jalan. Keluar sepenuhnya lewat ikon tray → Keluar.',
        tray !== '0',
      ),
      toggle(
        'set-autostart',
        'Jalankan otomatis saat login ke komputer',
        'Mulai tersembunyi di tray, jadi email terjadwal & follow-up tetap terkirim walau lupa membuka aplikasi.',
        autostartOn === true,
      ),
    ]}</section><section class="set-section"><h3>Membaca email</h3><label class="field"><span>Tandai dibaca saat dibuka</span><select id="set-read-mode">${READ_MODES.map(
      ([v, l]) => html`<option value="${v}"${v === state.readMode && html` selected`}>${l}</option>`,
    )}</select></label><p class="hint">Pilih "tidak pernah" kalau lu mau menandai dibaca sendiri (tombol amplop, Shift+I, atau Tandai semua dibaca).</p>${toggle(
      'set-auto-read',
      'Balasan otomatis & bounce langsung ditandai dibaca',
      'Out of office, auto-reply, dan email gagal kirim tidak menumpuk sebagai belum dibaca dan tidak memunculkan notifikasi. Status bounce prospek tetap tercatat.',
      autoRead !== '0',
    )}<p class="hint shortcuts">${SHORTCUTS.map(
      ([k, what], i) => html`${i > 0 && ' · '}<kbd>${k}</kbd> ${what}`,
    )} · klik kanan untuk menu</p></section
      ><section class="set-section"><h3>Kesehatan pengiriman</h3
      ><p class="hint">SPF, DKIM, dan DMARC domain pengirim. Tanpa ini, email outreach &amp; follow-up lebih mudah masuk spam atau ditolak Gmail/Yahoo.</p
      ><div id="auth-rows">${senderHealthRows(accounts)}</div></section>${sequenceSection(
      s,
    )}<section class="set-section"><h3>Panduan &amp; kabar Tarvelo</h3
      ><p>Dapatkan 7 template email outreach link building gratis + kabar fitur baru lewat email.</p
      ><button type="button" class="btn small" data-optin-open>Dapatkan panduan</button></section
      ><section class="set-section"><h3>Versi &amp; update</h3
      ><div class="upd-line"><span>Tarvelo <span id="app-version">${version}</span></span
      ><span id="upd-status">${updateStatus()}</span
      ><span class="spacer"></span><button type="button" class="btn small" data-action="check-update" id="upd-check">Cek update</button></div
      ><details class="upd-url"><summary>Alamat server update</summary
      ><div class="upd-line"><input type="url" id="upd-url" placeholder="${BUILTIN_UPDATE_URL}" value="${updateUrl || ''}"
      ><button type="button" class="btn small" data-action="save-update-url">Simpan</button></div
      ><p class="hint">Kosongkan untuk alamat bawaan. Hanya update yang ditandatangani kunci Tarvelo yang mau dipasang.</p></details></section></div
      ><div class="modal-foot"><span class="spacer"></span><button type="button" class="btn primary" data-close>Tutup</button></div></div></div>`,
  );

  renderTeamPanel(team);
  wireSwitches();
  wireSequence();
  loadSenderHealth(accounts);
}

// ---- the switches ---------------------------------------------------------------

async function storeSwitch(box, key) {
  try {
    await callCommand('set_setting', { key, value: box.checked ? '1' : '0' });
  } catch (e) {
    box.checked = !box.checked;
    showToast(e.message, true);
  }
}

function wireSwitches() {
  const on = (id, fn) => {
    const el = byId(id);
    if (el) el.addEventListener('change', () => fn(el));
  };
  on('set-notify', async (box) => {
    local.set('tv-notify', box.checked ? 'on' : 'off');
    if (box.checked) await notificationsAllowed();
  });
  on('set-sound', async (box) => {
    local.set('tv-notify-sound', box.checked ? 'on' : 'off');
    if (box.checked && (await notificationsAllowed())) await notify('Tarvelo', 'Contoh suara notifikasi email baru.', 'Mail');
  });
  on('set-tray', (box) => storeSwitch(box, 'close_to_tray'));
  on('set-auto-read', (box) => storeSwitch(box, 'auto_read_auto'));
  on('set-autostart', async (box) => {
    try {
      if (box.checked) await platform.autostart.enable();
      else await platform.autostart.disable();
    } catch (e) {
      box.checked = !box.checked;
      showToast('Gagal mengubah autostart: ' + (typeof e === 'string' ? e : e && e.message ? e.message : String(e)), true);
    }
  });
  on('set-read-mode', async (select) => {
    const before = state.readMode;
    state.readMode = select.value;
    try {
      await callCommand('set_setting', { key: 'read_on_open', value: select.value });
    } catch (e) {
      // Refused: the stored mode stays in force, and the list says so.
      state.readMode = before;
      select.value = before;
      showToast(e.message, true);
    }
  });
}

// ---- the follow-up sequence -----------------------------------------------------

const SEQ_FIELDS = [
  'seq-fu1-days',
  'seq-fu1-template',
  'seq-fu2-days',
  'seq-fu2-template',
  'seq-start',
  'seq-end',
  'seq-cap',
  'seq-skip-weekend',
  'seq-quote',
  'seq-default-on',
];

// A whole number from a field; what is not a number goes as 0, so the back
// end refuses it with its own words.
function whole(id) {
  const n = Number(byId(id).value);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

function templateId(id) {
  const v = byId(id).value;
  return v === '' ? null : Number(v);
}

export function sequenceFromFields() {
  return {
    fu1_days: whole('seq-fu1-days'),
    fu2_days: whole('seq-fu2-days'),
    fu1_template: templateId('seq-fu1-template'),
    fu2_template: templateId('seq-fu2-template'),
    start_hour: whole('seq-start'),
    end_hour: whole('seq-end'),
    skip_weekend: byId('seq-skip-weekend').checked,
    daily_cap: whole('seq-cap'),
    include_quote: byId('seq-quote').checked,
    default_on: byId('seq-default-on').checked,
  };
}

// The fields show `s`; a template that no longer exists shows "— Teks bawaan —".
function fillSequenceFields(s) {
  const set = (id, value) => {
    const el = byId(id);
    if (el) el.value = String(value);
  };
  const tpl = (id, value) => {
    const el = byId(id);
    if (!el) return;
    el.value = value === null || value === undefined ? '' : String(value);
    if (el.selectedIndex < 0) el.value = '';
  };
  const tick = (id, on) => {
    const el = byId(id);
    if (el) el.checked = !!on;
  };
  set('seq-fu1-days', s.fu1_days);
  set('seq-fu2-days', s.fu2_days);
  tpl('seq-fu1-template', s.fu1_template);
  tpl('seq-fu2-template', s.fu2_template);
  set('seq-start', s.start_hour);
  set('seq-end', s.end_hour);
  set('seq-cap', s.daily_cap);
  tick('seq-skip-weekend', s.skip_weekend);
  tick('seq-quote', s.include_quote);
  tick('seq-default-on', s.default_on);
}

async function saveSequence() {
  if (!byId('seq-section')) return;
  const settings = sequenceFromFields();
  const errorLine = byId('seq-error');
  try {
    await callCommand('save_sequence_settings', { settings });
  } catch (e) {
    if (errorLine) errorLine.textContent = e.message;
    // Nothing was stored: the fields go back to what is in force, so that
    // a refused value does not look saved.
    const stored = await loadSequenceSettings();
    if (byId('seq-section')) fillSequenceFields({ ...DEFAULT_SEQUENCE, ...(stored || {}) });
    return;
  }
  state.seq = settings;
  if (errorLine) errorLine.textContent = '';
  showToast('Pengaturan follow-up disimpan. Berlaku untuk follow-up yang dijadwalkan berikutnya.', false, 3000);
}

function wireSequence() {
  for (const id of SEQ_FIELDS) {
    const el = byId(id);
    if (el) el.addEventListener('change', saveSequence);
  }
}

// ---- version and update -------------------------------------------------------

async function checkUpdateNow() {
  const status = byId('upd-status');
  if (!status) return;
  status.textContent = 'Mengecek…';
  try {
    const found = await checkForUpdate();
    const now = byId('upd-status');
    if (!now) return;
    if (found) setHtml(now, updateStatus());
    else now.textContent = 'Sudah versi terbaru.';
  } catch (e) {
    const now = byId('upd-status');
    if (now) now.textContent = e.message;
  }
}

async function saveUpdateUrl() {
  const field = byId('upd-url');
  if (!field) return;
  const value = field.value.trim();
  // A refused address goes back to the stored one, which stays in force.
  const putBack = async () => {
    const stored = await readSetting('update_url');
    if (byId('upd-url') === field) field.value = stored || '';
  };
  if (value !== '' && !value.startsWith('https://')) {
    showToast('Alamat update harus diawali https://', true);
    await putBack();
    return;
  }
  try {
    await callCommand('set_setting', { key: 'update_url', value });
  } catch (e) {
    showToast(e.message, true);
    await putBack();
    return;
  }
  field.value = value;
  showToast(value === '' ? 'Kembali ke alamat bawaan.' : 'Alamat update disimpan.');
}

registerPart('settings', { open: openSettings });
registerAction('check-update', () => checkUpdateNow());
registerAction('save-update-url', () => saveUpdateUrl());
