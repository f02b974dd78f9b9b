// "Kirim nanti" of the compose dialog: the popover with its preset times and
// its own time field, and the scheduling itself (the draft saved, then
// scheduled, and the dialog ended).
import { callCommand, showToast } from './state.js';
import { html, setHtml } from './html.js';
import { formatSchedule } from './formats.js';
import { refreshOutboxBadge, openView } from './shell.js';
import { setError, recheckError, clearErrors, validateSend } from './compose-payload.js';
import { markDirty, saveNow, end, redrawOutbox } from './compose-save.js';

const MIN_SCHEDULE_AHEAD_MS = 60 * 1000;

function atHour(now, daysAhead, hour) {
  const d = new Date(now.getTime());
  d.setDate(d.getDate() + daysAhead);
  d.setHours(hour, 0, 0, 0);
  return Math.floor(d.getTime() / 1000);
}

export function schedulePresets(now = new Date()) {
  const list = [];
  if (now.getHours() < 7) list.push({ label: 'Pagi ini', at: atHour(now, 0, 8) });
  list.push({ label: 'Besok pagi', at: atHour(now, 1, 8) });
  list.push({ label: 'Besok siang', at: atHour(now, 1, 13) });
  let toMonday = (8 - now.getDay()) % 7;
  if (toMonday === 0) toMonday = 7;
  list.push({ label: 'Senin pagi', at: atHour(now, toMonday, 8) });
  return list;
}

const pad = (n) => String(n).padStart(2, '0');
function localInputValue(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function showPopover(c) {
  const later = new Date(Date.now() + 3600 * 1000);
  setHtml(
    c.el.pop,
    html`<div class="pop-title">Jadwalkan kirim</div>${schedulePresets().map(
      (p) =>
        html`<button type="button" class="pop-preset" data-at="${p.at}"><span>${p.label}</span><span class="pop-time">${formatSchedule(p.at)}</span></button>`,
    )}<label class="field"><span>Waktu lain</span><input type="datetime-local" id="compose-later-at" value="${localInputValue(later)}"></label><button type="button" class="btn primary small" id="compose-later-go">Jadwalkan</button><p class="error-line" id="compose-pop-error" role="alert"></p><p class="hint">Dikirim oleh Tarvelo dari komputer ini. Aplikasi harus berjalan (boleh di tray). Telat lebih dari 12 jam tidak dikirim otomatis.</p>`,
  );
  c.el.pop.hidden = false;
  c.errorHolds.popover = null;
  const field = c.el.pop.querySelector('#compose-later-at');
  field.addEventListener('input', () => recheckError(c, true));
  field.addEventListener('change', () => recheckError(c, true));
}

// The time of the field "Waktu lain" in Unix seconds, NaN when it has none.
export function laterFieldTime(c) {
  const field = c.el.pop.querySelector('#compose-later-at');
  const t = field && field.value ? new Date(field.value).getTime() : NaN;
  return Number.isFinite(t) ? Math.floor(t / 1000) : NaN;
}

const tooSoon = (at) => !Number.isFinite(at) || at * 1000 < Date.now() + MIN_SCHEDULE_AHEAD_MS;

export function hidePopover(c) {
  if (c.el.pop) c.el.pop.hidden = true;
}

export async function scheduleAt(c, at) {
  if (c.busy || c.done || c.finishing) return;
  clearErrors(c);
  if (tooSoon(at)) {
    setError(c, 'Pilih waktu minimal 1 menit dari sekarang.', {
      field: c.el.pop.querySelector('#compose-later-at'),
      holds: () => tooSoon(laterFieldTime(c)),
      inPopover: true,
    });
    return;
  }
  if (!validateSend(c)) {
    hidePopover(c);
    return;
  }
  c.busy = true;
  try {
    c.dirty = true;
    await saveNow(c);
    if (c.draftId === null || c.saveFailed) return; // the save's failure is shown
    await callCommand('schedule_draft', { id: c.draftId, at });
    c.done = true;
    await end(c, { emptyRoot: true, toast: false });
    showToast(`Dijadwalkan ${formatSchedule(at)}.`, false, 8000, { label: 'Lihat', run: () => openView('outbox') });
    refreshOutboxBadge();
    redrawOutbox();
  } catch (e) {
    // Beside "Jadwalkan" while the popover is still up.
    setError(c, e.message, { inPopover: !c.el.pop.hidden });
  } finally {
    if (!c.done) {
      c.busy = false;
      if (c.dirty) markDirty(c);
    }
  }
}
