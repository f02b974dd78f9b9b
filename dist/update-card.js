// The update card in the sidebar: the check for a new version (timed by
// app.js, asked for in the settings), the card that offers it and its
// installation.
import { shared, callCommand, showToast, ask, byId } from './state.js';
import { html, setHtml } from './html.js';
import { onClick, callPart, hasPartMethod } from './registry.js';

export async function checkForUpdate() {
  const info = await callCommand('check_update', {});
  shared.lastUpdate = info || null;
  renderUpdateCard();
  return info;
}

export function renderUpdateCard() {
  const slot = byId('update-slot');
  if (!slot) return;
  const u = shared.lastUpdate;
  if (!u) {
    slot.innerHTML = '';
    return;
  }
  const firstLine = u.notes ? String(u.notes).split(/\r?\n/).find((l) => l.trim()) || '' : '';
  setHtml(
    slot,
    html`<div class="update-card"><strong>Update ${u.version} tersedia</strong><p>${firstLine || 'Perbaikan & fitur baru.'}</p><button type="button" class="btn primary small" data-install-update>Install &amp; restart</button></div>`,
  );
}

export async function installUpdate() {
  const u = shared.lastUpdate;
  if (!u) return;
  let question =
    `Pasang Tarvelo ${u.version} sekarang?\n\n` +
    'Aplikasi akan menutup sebentar lalu terbuka lagi. Akun, email, draf, dan antrean follow-up tetap aman.';
  if (u.notes) question += `\n\nIsi update:\n${u.notes}`;
  if (!ask(question)) return;
  if (hasPartMethod('compose', 'close') && callPart('compose', 'isOpen')) await callPart('compose', 'close');
  // A failure takes the place of the progress toast.
  showToast('Mengunduh update… aplikasi akan restart otomatis.', false, 60000, null, 'install-update');
  try {
    await callCommand('install_update', {});
  } catch (e) {
    showToast(e.message, true, 4500, null, 'install-update');
  }
}

onClick('[data-install-update]', () => installUpdate());
