// Stand-in until the compose dialog lands: opening compose only says so.
import { showToast } from './state.js';

export function openCompose(options = {}) {
  void options;
  showToast('Composer belum tersedia di versi ini.');
  return null;
}
