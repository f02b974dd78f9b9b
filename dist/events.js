// Back-end events, passed on to the badges and to the open view, and the
// update card in the sidebar.
import * as platform from './platform.js';
import { state, shared, callCommand, showToast, ask, local, byId } from './state.js';
import { html, setHtml } from './html.js';
import { notificationsAllowed, notify, notifyNewMail, windowHasFocus } from './notify.js';
import { refreshCounts, refreshOutboxBadge, setLastSyncStatus, tellOpenView } from './shell.js';
import { onClick, callPart, hasPartMethod } from './registry.js';

// The notifications were part of this module; they stay reachable through it.
export { notificationsAllowed, notify, notifyNewMail, remindFollowups } from './notify.js';

// ---- event handlers ---------------------------------------------------------------

export function lateText(lateSecs) {
  const s = Number(lateSecs) || 0;
  return s > 300 ? ` (telat ${Math.round(s / 60)} menit karena aplikasi tidak berjalan)` : '';
}

export async function onScheduledResult(r) {
  r = r || {};
  const late = lateText(r.late_secs);
  if (r.ok) showToast(`Email terjadwal terkirim ke ${r.to}${late}.`);
  else showToast(`Email terjadwal ke ${r.to} gagal: ${r.error}`, true);
  if (await notificationsAllowed()) {
    const subject = r.subject ? r.subject : '(tanpa subjek)';
    const body = `${subject} → ${r.to}` + (r.ok ? late : `\n${r.error}`);
    await notify(r.ok ? 'Email terjadwal terkirim' : 'Email terjadwal gagal', body, 'Default');
  }
  refreshOutboxBadge();
  refreshCounts();
  tellOpenView('scheduled-result', r);
}

export async function onFollowupResult(r) {
  r = r || {};
  if (r.ok) showToast(`Follow-up ${r.step} otomatis terkirim ke ${r.to}.`);
  else showToast(`Follow-up ${r.step} ke ${r.to} gagal: ${r.error}`, true);
  if ((!r.ok || !windowHasFocus()) && (await notificationsAllowed())) {
    await notify(
      r.ok ? `Follow-up ${r.step} terkirim` : `Follow-up ${r.step} gagal`,
      String(r.to ?? '') + (r.ok ? '' : `\n${r.error}`),
      'Default',
    );
  }
  refreshCounts();
  callPart('outreach', 'refresh');
  tellOpenView('followup-result', r);
}

export async function onBackgroundMail(list) {
  const mails = Array.isArray(list) ? list : [];
  notifyNewMail(mails);
  if (!state.syncing) setLastSyncStatus(mails.length);
  refreshCounts();
  tellOpenView('background-mail', mails);
}

export function onScheduledInterrupted(n) {
  showToast(
    `${n} email terjadwal/follow-up terputus saat dikirim (aplikasi ditutup paksa). Cek folder Terkirim sebelum mengirim ulang dari Draf & Terjadwal atau Follow-up.`,
    true,
  );
  refreshOutboxBadge();
}

export async function onHiddenToTray() {
  if (local.get('tv-tray-notice') === '1') return;
  local.set('tv-tray-notice', '1');
  if (await notificationsAllowed())
    await notify(
      'Tarvelo tetap berjalan',
      'Sinkron dan email terjadwal tetap jalan dari ikon di tray. Klik kanan ikon → Keluar untuk menutup sepenuhnya.',
      null,
    );
}

export function registerEventHandlers() {
  const on = (name, fn) => {
    try {
      platform.listen(name, fn);
    } catch {
      /* an event that cannot be listened to is left out */
    }
  };
  on('scheduled-result', onScheduledResult);
  on('followup-result', onFollowupResult);
  on('background-mail', onBackgroundMail);
  on('scheduled-interrupted', onScheduledInterrupted);
  on('hidden-to-tray', onHiddenToTray);
}

// ---- updates ----------------------------------------------------------------------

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
