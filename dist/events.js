// Back-end events and the update card.
import * as platform from './platform.js';
import { state, shared, hooks, callCommand, escapeHtml, showToast, ask, local, byId } from './state.js';
import { notificationsAllowed, notify, notifyNewMail, windowHasFocus } from './notify.js';
import {
  refreshCounts,
  refreshOutboxBadge,
  reloadListIfShown,
  renderView,
  setLastSyncStatus,
} from './shell.js';

// The notifications are part of what the events do; they are reached here too.
export { notificationsAllowed, notify, notifyNewMail, remindFollowups } from './notify.js';

// ---- event handlers ---------------------------------------------------------------

function reloadListIn(views) {
  if (views.includes(state.view)) reloadListIfShown();
}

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
  if (state.view === 'outbox') renderView();
  else reloadListIn(['sent', 'all']);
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
  if (hooks.refreshOutreachViews) hooks.refreshOutreachViews();
  reloadListIn(['sent', 'all']);
}

export async function onBackgroundMail(list) {
  const mails = Array.isArray(list) ? list : [];
  notifyNewMail(mails);
  if (!state.syncing) setLastSyncStatus(mails.length);
  refreshCounts();
  if (['inbox', 'all', 'mailbox'].includes(state.view)) reloadListIfShown();
  else if (state.view === 'pipeline' || state.view === 'followup') renderView();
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
  slot.innerHTML =
    '<div class="update-card">' +
    `<strong>Update ${escapeHtml(u.version)} tersedia</strong>` +
    `<p>${escapeHtml(firstLine || 'Perbaikan & fitur baru.')}</p>` +
    '<button type="button" class="btn primary small" data-install-update>Install &amp; restart</button>' +
    '</div>';
}

export async function installUpdate() {
  const u = shared.lastUpdate;
  if (!u) return;
  let question =
    `Pasang Tarvelo ${u.version} sekarang?\n\n` +
    'Aplikasi akan menutup sebentar lalu terbuka lagi. Akun, email, draf, dan antrean follow-up tetap aman.';
  if (u.notes) question += `\n\nIsi update:\n${u.notes}`;
  if (!ask(question)) return;
  if (hooks.composeIsOpen() && hooks.closeCompose) await hooks.closeCompose();
  showToast('Mengunduh update… aplikasi akan restart otomatis.', false, 60000);
  try {
    await callCommand('install_update', {});
  } catch (e) {
    showToast(e.message, true);
  }
}
