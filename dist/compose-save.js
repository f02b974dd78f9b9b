// Auto-save of the compose dialog and the end of a dialog: a change is
// saved as a draft two seconds after the last one, saves run one after
// another, and a dialog that ends saves what is left first.
//
// The open dialog's controller is shared.compose (at most one exists);
// ending a dialog lets go of it.
import { state, shared, callCommand, showToast } from './state.js';
import { formatTime, formatSchedule } from './formats.js';
import { closeModal, renderView, refreshOutboxBadge } from './shell.js';
import { deleteDraftAsking } from './draft-delete.js';
import { buildPayload, recheckError } from './compose-payload.js';

const SAVE_AFTER_MS = 2000;

function setStatus(c, text) {
  c.el.status.textContent = text;
}

// ---- auto-save ------------------------------------------------------------------

export function markDirty(c) {
  if (!c || c.done) return;
  recheckError(c);
  c.dirty = true;
  clearTimeout(c.timer);
  c.timer = null;
  // While a send or a scheduling runs, the change is only noted: a save
  // then would undo the claim the back end holds on the draft.
  if (c.busy || c.closing) return;
  c.timer = setTimeout(() => saveNow(c), SAVE_AFTER_MS);
}

// Chains a save after the one running; resolves when it ended.
export function saveNow(c) {
  clearTimeout(c.timer);
  c.timer = null;
  c.chain = c.chain.then(() => saveIfDirty(c));
  return c.chain;
}

async function saveIfDirty(c) {
  if (!c.dirty || c.done) return;
  c.dirty = false;
  const payload = buildPayload(c);
  try {
    const id = await callCommand('save_draft', { id: c.draftId, payload: JSON.stringify(payload) });
    c.draftId = Number(id);
    c.saveFailed = false;
    // The back end keeps a saved mail as a plain draft: its time is gone.
    c.scheduledAt = null;
    setStatus(c, `Draf tersimpan ${formatTime(Date.now() / 1000)}`);
    refreshOutboxBadge();
  } catch (e) {
    c.dirty = true;
    c.saveFailed = true;
    setStatus(c, 'Draf gagal disimpan');
    showToast(e.message, true);
  }
}

// ---- the end of a dialog ----------------------------------------------------------

export function redrawOutbox() {
  if (state.view === 'outbox') renderView();
}

// The end of a dialog: a final save, then the state goes.  With `toast`,
// a kept draft is announced with the undo "Buang draf" and its server copy
// is brought up to date; a scheduled mail closed unchanged is announced
// with its time, and its delete asks first like the drafts page's.
async function finish(c, { emptyRoot, toast }) {
  c.closing = true;
  clearTimeout(c.timer);
  c.timer = null;
  // The "Kirim nanti" popover goes while the last save runs.
  c.el.pop.hidden = true;
  if (!c.done && c.dirty) saveNow(c);
  await c.chain;
  if (shared.compose === c) shared.compose = null;
  document.removeEventListener('click', c.outsideClick, true);
  if (emptyRoot && c.root.isConnected) closeModal();
  const id = c.draftId;
  if (!toast || c.done || id === null) return;
  if (c.scheduledAt !== null) {
    showToast(`Tetap terjadwal: ${formatSchedule(c.scheduledAt)}.`, false, 6000, {
      label: 'Hapus',
      run: () => deleteDraftAsking(id),
    });
    return;
  }
  showToast('Disimpan ke Draf.', false, 6000, {
    label: 'Buang draf',
    run: async () => {
      await callCommand('delete_draft', { id });
      refreshOutboxBadge();
      redrawOutbox();
    },
  });
  callCommand('sync_draft_to_server', { id })
    .catch(() => {})
    .then(redrawOutbox);
  redrawOutbox();
}

// Ends dialog c once, however many ways ask for it.
export function end(c, how) {
  if (!c.finishing) c.finishing = finish(c, how);
  return c.finishing;
}
