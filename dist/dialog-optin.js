// The sign-up dialog for the free outreach guide: offered once on its own
// after the first account exists (the prompt), and from the settings at any
// time.  Registered as the part "optin".
import { state, callCommand, showToast, byId } from './state.js';
import { html, setHtml } from './html.js';
import { closeModal, openExternal } from './shell.js';
import { registerPart, onClick } from './registry.js';

export const PRIVACY_URL = 'https://quenmark.com/tarvelo/privasi';
export const GUIDE_URL = 'https://quenmark.com/tarvelo/panduan-outreach';

const ROLES = [
  ['inhouse', 'Tim SEO/marketing in-house'],
  ['agency', 'Agensi SEO/digital'],
  ['freelance', 'Freelancer'],
  ['other', 'Lainnya'],
];
const VOLUMES = [
  ['<50', 'Kurang dari 50'],
  ['50-200', '50–200'],
  ['200-1000', '200–1.000'],
  ['>1000', 'Lebih dari 1.000'],
];

// The address check of the form: no white space or "@" around one "@",
// a dot after it and at least two characters after the last dot.
export const OPTIN_EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/;

const dialogOpen = () => {
  const root = byId('modal-root');
  return !!(root && root.firstElementChild);
};

// Shown once: 8 s after start and 20 s after a new account.
export async function maybeShowOptin() {
  if (!state.accounts.length || dialogOpen()) return;
  try {
    const shown = await callCommand('get_setting', { key: 'optin_shown' });
    if (shown !== null && shown !== undefined && shown !== '') return;
  } catch {
    return; // unreadable counts as shown
  }
  let available = false;
  try {
    available = (await callCommand('optin_available', {})) === true;
  } catch {
    available = false;
  }
  if (!available || !state.accounts.length || dialogOpen()) return;
  try {
    await callCommand('set_setting', { key: 'optin_shown', value: String(Math.floor(Date.now() / 1000)) });
  } catch {
    /* shown all the same */
  }
  await openOptinForm(true);
}

const options = (list) => [
  html`<option value="" disabled selected>Pilih…</option>`,
  ...list.map(([v, l]) => html`<option value="${v}">${l}</option>`),
];

export async function openOptinForm(firstRun = false) {
  let done = false;
  try {
    const v = await callCommand('get_setting', { key: 'optin_done' });
    done = v !== null && v !== undefined && v !== '';
  } catch {
    done = false;
  }
  const first = state.accounts[0] || { email: '', name: '' };
  setHtml(
    byId('modal-root'),
    html`<div class="modal-backdrop"><div class="modal optin" role="dialog" aria-modal="true" data-dialog="optin"
      ><form id="optin-form" novalidate
      ><div class="modal-head"><h2>${firstRun ? 'Selamat datang di Tarvelo' : 'Panduan outreach gratis'}</h2><button type="button" class="icon-btn" data-close title="Tutup">×</button></div
      ><div class="modal-body"
      ><p class="optin-offer">Mau <b>7 template email outreach link building</b> (guest post, sponsored post, broken link, brand mention, follow-up) + checklist deliverability? Kami kirim ke email Anda, sekalian kabar kalau ada fitur baru.</p>${
      done && html`<p class="notice" id="optin-done">Anda sudah pernah mendaftar. Mengirim lagi akan memperbarui data Anda.</p>`
    }<label class="field"><span>Email</span><input type="email" name="email" value="${first.email || ''}"></label
      ><label class="field"><span>Nama <span class="muted">(opsional)</span></span><input type="text" name="name" maxlength="100" value="${first.name || ''}"></label
      ><div class="grid2"><label class="field"><span>Anda bekerja sebagai</span><select name="role">${options(ROLES)}</select></label
      ><label class="field"><span>Email outreach per bulan</span><select name="volume">${options(VOLUMES)}</select></label></div
      ><label class="field"><span>Perusahaan atau situs <span class="muted">(opsional)</span></span><input type="text" name="company" maxlength="150"></label
      ><label class="check"><input type="checkbox" name="consent"> Kirimi saya panduan ini dan info pembaruan Tarvelo lewat email. Bisa berhenti kapan saja.</label
      ><p class="hint"><a href="${PRIVACY_URL}" data-ext>Kebijakan privasi</a></p
      ><p class="hint">Yang dikirim hanya isian di formulir ini dan versi aplikasi. Email, prospek, dan password Anda tetap di komputer ini.</p
      ><p class="error-line" id="optin-error" role="alert"></p></div
      ><div class="modal-foot"><span class="spacer"></span><button type="button" class="btn ghost" data-close>${firstRun ? 'Nanti saja' : 'Batal'}</button
      ><button type="submit" class="btn primary" id="optin-send">Kirim panduannya</button></div></form></div></div>`,
  );
  const form = byId('optin-form');
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    submitOptin(form);
  });
}

// The first refusal of the form's checks, in order, or ''.
export function optinRefusal({ email, role, volume, consent }) {
  if (!OPTIN_EMAIL.test(email)) return 'Masukkan alamat email yang valid.';
  if (!role || !volume) return 'Pilih jenis pekerjaan dan volume outreach.';
  if (!consent) return 'Centang persetujuan agar kami bisa mengirim panduannya.';
  return '';
}

async function submitOptin(form) {
  const el = form.elements;
  const f = {
    email: el.email.value.trim(),
    name: el.name.value.trim(),
    role: el.role.value,
    volume: el.volume.value,
    company: el.company.value.trim(),
    consent: el.consent.checked,
  };
  const errorLine = byId('optin-error');
  const refusal = optinRefusal(f);
  errorLine.textContent = refusal;
  if (refusal) return;
  const button = byId('optin-send');
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Mengirim…';
  try {
    await callCommand('submit_optin', { form: f });
  } catch (e) {
    if (byId('optin-form') === form) {
      errorLine.textContent = e.message;
      button.disabled = false;
      button.textContent = label;
    }
    return;
  }
  if (byId('optin-form') === form) closeModal();
  showToast('Terkirim! Panduan juga dikirim ke email Anda.', false, 10000, {
    label: 'Buka panduan',
    run: () => openExternal(GUIDE_URL),
  });
}

registerPart('optin', { maybeShow: maybeShowOptin, open: openOptinForm });
onClick('[data-optin-open]', () => openOptinForm(false));
