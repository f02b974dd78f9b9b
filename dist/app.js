// Start-up of the interface: settings, accounts, the first view, the
// back-end events, the badges, the first synchronisation and the timers.
import * as platform from './platform.js';
import { state, hooks, callCommand, byId } from './state.js';
import {
  handleClick,
  closeModal,
  reloadAccounts,
  renderView,
  refreshCounts,
  refreshOutboxBadge,
  loadSequenceSettings,
  syncAll,
} from './shell.js';
import { registerEventHandlers, checkForUpdate } from './events.js';
import { remindFollowups } from './notify.js';

const SYNC_EVERY_MS = 300 * 1000;
const COUNTS_EVERY_MS = 60 * 1000;
const UPDATE_FIRST_MS = 30 * 1000;
const UPDATE_EVERY_MS = 6 * 3600 * 1000;
const OPTIN_AFTER_MS = 8 * 1000;

document.addEventListener('click', handleClick);

// Escape closes the open dialog (the mail views add their own keys).
document.addEventListener('keydown', (ev) => {
  if (ev.key !== 'Escape' || ev.defaultPrevented) return;
  const root = byId('modal-root');
  if (!root || !root.firstElementChild) return;
  if (root.querySelector('[data-dialog="compose"]') && hooks.closeCompose) hooks.closeCompose();
  else closeModal();
});

function timedUpdateCheck() {
  checkForUpdate().catch(() => {});
}

function registerDropHandler() {
  try {
    platform.onDrop(async (paths) => {
      if (!paths.length) return;
      if (hooks.composeIsOpen() && hooks.addComposeFiles) {
        hooks.addComposeFiles(paths);
      } else if (hooks.openCompose && hooks.addComposeFiles) {
        await hooks.openCompose({});
        hooks.addComposeFiles(paths);
      }
    });
  } catch {
    /* no drop events: files can still be picked */
  }
}

async function start() {
  try {
    const mode = await callCommand('get_setting', { key: 'read_on_open' });
    if (mode === 'delay' || mode === 'never') state.readMode = mode;
  } catch {
    /* keep "now" */
  }

  await reloadAccounts();
  renderView();
  if (window.tvBoot) window.tvBoot.done();

  registerEventHandlers();
  refreshOutboxBadge();
  await refreshCounts();
  loadSequenceSettings();

  const badge = byId('badge-followup');
  const due = badge && badge.classList.contains('accent') ? Number(badge.textContent) || 0 : 0;
  remindFollowups(due);

  registerDropHandler();

  if (state.accounts.length) syncAll();

  setInterval(syncAll, SYNC_EVERY_MS);
  setTimeout(() => {
    timedUpdateCheck();
    setInterval(timedUpdateCheck, UPDATE_EVERY_MS);
  }, UPDATE_FIRST_MS);
  setTimeout(() => {
    if (hooks.maybeShowOptin) hooks.maybeShowOptin();
  }, OPTIN_AFTER_MS);
  setInterval(refreshCounts, COUNTS_EVERY_MS);
}

start();
