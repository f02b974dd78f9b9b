// Deleting a stored draft or scheduled mail where the user asked for it:
// the row's delete on the drafts page and the toast of a closed compose
// dialog that kept a scheduled mail.  Both ask first, as nothing brings the
// mail back.
import { state, callCommand, showToast, ask } from './state.js';
import { renderView, refreshOutboxBadge } from './shell.js';

export async function deleteDraftAsking(id) {
  if (!ask('Hapus draf ini? Salinannya di folder Draf server juga ikut dihapus.')) return;
  try {
    await callCommand('delete_draft', { id });
  } catch (e) {
    showToast(e.message, true);
  }
  refreshOutboxBadge();
  if (state.view === 'outbox') renderView();
}
