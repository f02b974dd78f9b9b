// The account editor dialog: add an account with server presets, edit or
// delete one, with a rich signature that can embed a logo.  Registered as
// the part "account"; it also owns the actions "add-account" and
// "delete-account".
import { openDialog } from './platform.js';
import { callCommand, showToast, ask, byId } from './state.js';
import { html, setHtml } from './html.js';
import { sanitizeHtml, htmlToText, textToHtml } from './sanitize.js';
import { richEditorHtml, mountRichEditor } from './editor.js';
import { closeModal, reloadAccounts, openView, syncAll, refreshCounts } from './shell.js';
import { registerPart, registerAction, callPart } from './registry.js';

const SECURITY = [
  ['ssl', 'SSL/TLS'],
  ['starttls', 'STARTTLS'],
  ['none', 'Tanpa enkripsi'],
];

const SERVER_FIELDS = ['imap_host', 'imap_port', 'imap_security', 'smtp_host', 'smtp_port', 'smtp_security'];
const PRESET_PROMPT = 'Pilih penyedia email di atas untuk mengisi server otomatis.';

const APP_PASSWORD_URL = 'https://myaccount.google.com/apppasswords';

export const PRESETS = [
  {
    key: 'gmail',
    label: 'Gmail',
    imap: ['imap.gmail.com', 993, 'ssl'],
    smtp: ['smtp.gmail.com', 465, 'ssl'],
    note: html`Gmail butuh App Password (bukan password biasa). Aktifkan Verifikasi 2 Langkah, lalu buat App Password di <a href="${APP_PASSWORD_URL}" data-ext>${APP_PASSWORD_URL.replace('https://', '')}</a>. Pastikan IMAP aktif di Setelan Gmail.`,
  },
  {
    key: 'cpanel',
    label: 'Email hosting / cPanel',
    imap: ['mail.domainanda.com', 993, 'ssl'],
    smtp: ['mail.domainanda.com', 465, 'ssl'],
    note: 'Email hosting (cPanel/DirectAdmin): ganti host dengan server mail domain lu. Username biasanya alamat email lengkap.',
  },
  {
    key: 'zoho',
    label: 'Zoho',
    imap: ['imap.zoho.com', 993, 'ssl'],
    smtp: ['smtp.zoho.com', 465, 'ssl'],
    note: 'Zoho: aktifkan akses IMAP di setelan Zoho Mail. Kalau 2FA aktif, pakai App-Specific Password. Akun Zoho region lain (mis. .eu, .in) pakai host sesuai region.',
  },
  {
    key: 'yahoo',
    label: 'Yahoo',
    imap: ['imap.mail.yahoo.com', 993, 'ssl'],
    smtp: ['smtp.mail.yahoo.com', 465, 'ssl'],
    note: 'Yahoo Mail butuh App Password dari halaman Keamanan Akun Yahoo.',
  },
  {
    key: 'outlook',
    label: 'Outlook / M365',
    imap: ['outlook.office365.com', 993, 'ssl'],
    smtp: ['smtp.office365.com', 587, 'starttls'],
    note: 'Perhatian: Microsoft sudah mematikan login password/App Password untuk sebagian besar akun Outlook dan Microsoft 365 — mereka mewajibkan OAuth, yang belum ada di versi ini. Kemungkinan besar login akan ditolak.',
  },
];

// The account the open editor works on (null for a new one) and its
// signature editor.
let editing = null;
let signatureEditor = null;

function securityOptions(selected) {
  return SECURITY.map(([v, l]) => html`<option value="${v}"${v === selected && html` selected`}>${l}</option>`);
}

function field(label, name, value, { type = 'text', required = true, placeholder = '', extra = {} } = {}) {
  const attrs = Object.entries(extra).map(([k, v]) => html` ${k}="${v}"`);
  return html`<label class="field"><span>${label}</span><input type="${type}" name="${name}" value="${value ?? ''}"${placeholder && html` placeholder="${placeholder}"`}${required && html` required`}${attrs}></label>`;
}

function securityField(name, value) {
  return html`<label class="field"><span>Keamanan</span><select name="${name}" required>${securityOptions(value)}</select></label>`;
}

export function openAccountEditor(account = null) {
  editing = account ? { ...account } : null;
  const isNew = !editing;
  const a = editing || {
    id: 0,
    name: '',
    email: '',
    username: '',
    imap_host: '',
    imap_port: 993,
    imap_security: 'ssl',
    smtp_host: '',
    smtp_port: 465,
    smtp_security: 'ssl',
    signature_html: '',
    signature: '',
  };
  const presets = html`<div class="presets">${PRESETS.map(
    (p) => html`<button type="button" class="chip" data-preset="${p.key}">${p.label}</button>`,
  )}</div><p class="notice" id="acc-preset-note">${PRESET_PROMPT}</p>`;
  const port = { type: 'number', extra: { min: '1', max: '65535' } };

  setHtml(
    byId('modal-root'),
    html`<div class="modal-backdrop"><div class="modal" role="dialog" aria-modal="true" data-dialog="account"><form id="account-form" novalidate><div class="modal-head"><h2>${isNew ? 'Tambah akun email' : 'Edit akun'}</h2><button type="button" class="icon-btn" data-close title="Tutup">×</button></div><div class="modal-body">${isNew && presets}<div class="grid2">${[
      field('Nama pengirim', 'name', a.name),
      field('Alamat email', 'email', a.email, { type: 'email' }),
      field('Username', 'username', a.username, { required: false, placeholder: 'Biasanya sama dengan alamat email' }),
      field('App Password', 'password', '', {
        type: 'password',
        required: isNew,
        placeholder: isNew ? '' : 'Kosongkan kalau tidak diganti',
        extra: { autocomplete: 'new-password' },
      }),
    ]}</div><div class="grid3">${[
      field('Server IMAP', 'imap_host', a.imap_host),
      field('Port', 'imap_port', a.imap_port, port),
      securityField('imap_security', a.imap_security),
      field('Server SMTP', 'smtp_host', a.smtp_host),
      field('Port', 'smtp_port', a.smtp_port, port),
      securityField('smtp_security', a.smtp_security),
    ]}</div><div class="field"><span>Tanda tangan</span>${richEditorHtml('acc-signature', [
      { key: 'logo', label: 'Logo', title: 'Sisipkan logo/gambar (maks 300 KB)' },
    ])}</div><p class="hint">Logo dikirim tersemat di email (bukan link), jadi tetap tampil walau penerima memblokir gambar eksternal.</p><p class="hint">Password disimpan di keyring sistem, bukan di file aplikasi.</p><p class="error-line" id="acc-error" role="alert"></p></div><div class="modal-foot">${!isNew && html`<button type="button" class="btn danger-ghost" data-action="delete-account">Hapus akun</button>`}<span class="spacer"></span><button type="button" class="btn ghost" data-close>Batal</button><button type="submit" class="btn primary" id="acc-save">${isNew ? 'Tes & simpan' : 'Simpan'}</button></div></form></div></div>`,
  );
  const form = byId('account-form');

  const startHtml = a.signature_html ? sanitizeHtml(a.signature_html) : a.signature ? textToHtml(a.signature) : '';
  signatureEditor = mountRichEditor(byId('acc-signature'), {
    html: startHtml,
    onExtra: { logo: insertLogo },
  });

  if (isNew) {
    form.querySelectorAll('[data-preset]').forEach((btn) =>
      btn.addEventListener('click', () => applyPreset(btn.getAttribute('data-preset'))),
    );
    // Servers edited by hand are no longer the preset's: its mark and its
    // note (the Outlook warning among them) would now mislead.
    for (const name of SERVER_FIELDS)
      form.elements[name].addEventListener(form.elements[name].tagName === 'SELECT' ? 'change' : 'input', clearPreset);
  }
  const email = form.elements.email;
  email.addEventListener('change', () => {
    if (!form.elements.username.value) form.elements.username.value = email.value;
  });
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    saveAccount();
  });
  form.elements.name.focus();
}

function clearPreset() {
  const form = byId('account-form');
  if (!form || !form.querySelector('[data-preset].active')) return;
  form.querySelectorAll('[data-preset]').forEach((b) => b.classList.remove('active'));
  const note = byId('acc-preset-note');
  if (note) note.textContent = PRESET_PROMPT;
}

function applyPreset(key) {
  const p = PRESETS.find((x) => x.key === key);
  const form = byId('account-form');
  if (!p || !form) return;
  form.querySelectorAll('[data-preset]').forEach((b) => b.classList.toggle('active', b.getAttribute('data-preset') === key));
  const el = form.elements;
  [el.imap_host.value, el.imap_port.value, el.imap_security.value] = [p.imap[0], String(p.imap[1]), p.imap[2]];
  [el.smtp_host.value, el.smtp_port.value, el.smtp_security.value] = [p.smtp[0], String(p.smtp[1]), p.smtp[2]];
  const note = byId('acc-preset-note');
  if (note) setHtml(note, p.note);
}

async function insertLogo() {
  let paths;
  try {
    paths = await openDialog({
      multiple: false,
      directory: false,
      title: 'Pilih logo',
      filters: [{ name: 'Gambar', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp'] }],
    });
  } catch (e) {
    showToast(e && e.message ? e.message : String(e), true);
    return;
  }
  const path = Array.isArray(paths) ? paths[0] : paths;
  if (!path || !signatureEditor) return;
  try {
    const url = await callCommand('image_data_uri', { path });
    if (typeof url !== 'string' || !/^data:image\//i.test(url)) return;
    const form = byId('account-form');
    const alt = (form && form.elements.name.value.trim()) || 'logo';
    signatureEditor.insertHtml(html`<img src="${url}" width="160" style="max-width:160px;height:auto" alt="${alt}">`);
  } catch (e) {
    showToast(e.message, true);
  }
}

// The editor's HTML without empty paragraphs at its start and end.
function trimEmptyParagraphs(html) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const body = doc.body;
  const isEmptyP = (n) =>
    n &&
    ((n.nodeType === Node.TEXT_NODE && !n.textContent.trim()) ||
      (n.nodeType === Node.ELEMENT_NODE &&
        n.tagName === 'P' &&
        !n.textContent.replace(/\u00a0/g, ' ').trim() &&
        !n.querySelector('img')));
  while (isEmptyP(body.firstChild)) body.firstChild.remove();
  while (isEmptyP(body.lastChild)) body.lastChild.remove();
  return body.innerHTML;
}

// The account as the editor's fields describe it.
export function accountFromForm(form, id) {
  const el = form.elements;
  const t = (name) => el[name].value.trim();
  const editorHtml = signatureEditor ? signatureEditor.getHtml() : '';
  return {
    id,
    name: t('name'),
    email: t('email'),
    username: t('username') || t('email'),
    imap_host: t('imap_host'),
    imap_port: Number(t('imap_port')),
    imap_security: el.imap_security.value,
    smtp_host: t('smtp_host'),
    smtp_port: Number(t('smtp_port')),
    smtp_security: el.smtp_security.value,
    signature_html: sanitizeHtml(trimEmptyParagraphs(editorHtml)),
    signature: htmlToText(editorHtml),
  };
}

async function saveAccount() {
  const form = byId('account-form');
  if (!form) return;
  const isNew = !editing;
  const errorLine = byId('acc-error');
  errorLine.textContent = '';
  if (!form.reportValidity()) return;
  const account = accountFromForm(form, isNew ? 0 : editing.id);
  if (
    (account.imap_security === 'none' || account.smtp_security === 'none') &&
    !ask('Koneksi tanpa enkripsi mengirim password dalam bentuk teks biasa. Lanjutkan?')
  )
    return;
  const password = form.elements.password.value;
  const button = byId('acc-save');
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Mengetes koneksi…';
  let id;
  try {
    id = await callCommand('save_account', { account, password: password === '' ? null : password });
  } catch (e) {
    if (byId('account-form') === form) {
      errorLine.textContent = e.message;
      button.disabled = false;
      button.textContent = label;
    }
    return;
  }
  if (byId('account-form') === form) closeModal();
  await reloadAccounts();
  if (isNew) {
    showToast('Akun tersambung. Mengambil email…');
    // The new account's own inbox, as a click on its sidebar entry opens
    // it: the entry and its folder are marked and the list has its title.
    openView('mailbox', id, 'INBOX');
    syncAll();
    setTimeout(() => callPart('optin', 'maybeShow'), 20000);
  } else {
    showToast('Akun diperbarui.');
  }
}

export async function deleteEditedAccount() {
  if (!editing) return;
  if (!ask('Hapus akun ini dari Tarvelo? Email di server tidak ikut terhapus, hanya salinan lokal.')) return;
  try {
    await callCommand('delete_account', { id: editing.id });
  } catch (e) {
    showToast(e.message, true);
  }
  closeModal();
  await reloadAccounts();
  openView('inbox');
  refreshCounts();
}

export function accountEditorIsOpen() {
  return !!document.querySelector('#modal-root [data-dialog="account"]');
}

registerPart('account', { open: openAccountEditor });
registerAction('add-account', () => openAccountEditor(null));
registerAction('delete-account', () => deleteEditedAccount());
