// Back-end events, passed on to the badges and to the open view.
import * as platform from './platform.js';
import { state, showToast, local } from './state.js';
import { notificationsAllowed, notify, notifyNewMail, windowHasFocus } from './notify.js';
import { refreshCounts, refreshOutboxBadge, setLastSyncStatus, tellOpenView } from './shell.js';
import { callPart } from './registry.js';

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
    `${n} email terjadwal/follow-up terputus saat dikirim (aplikasi ditutup paksa). Baca keterangan tiap email di Draf & Terjadwal atau Follow-up sebelum mengirim ulang.`,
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
