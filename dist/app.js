// Start-up of the interface: the modules that register views, dialogs and
// actions, then settings, accounts, the first view, the back-end events,
// the badges, the first synchronisation and the timers.
import * as platform from './platform.js';
import { state, callCommand, byId } from './state.js';
import {
  handleClick,
  handleKey,
  reloadAccounts,
  renderView,
  refreshCounts,
  refreshOutboxBadge,
  loadSequenceSettings,
  syncAll,
} from './shell.js';
import { registerEventHandlers } from './events.js';
import { checkForUpdate } from './update-card.js';
import { remindFollowups } from './notify.js';
import { callPart, hasPartMethod } from './registry.js';

// Each of these registers itself with the registry when imported.
import './view-welcome.js';
import './view-mail.js';
import './view-outbox.js';
import './view-pipeline.js';
import './view-followup.js';
import './view-report.js';
import './view-templates.js';
import './dialog-followup.js';
import './dialog-account.js';
import './dialog-settings.js';
import './dialog-optin.js';
import './compose.js';

const SYNC_EVERY_MS = 300 * 1000;
const COUNTS_EVERY_MS = 60 * 1000;
const UPDATE_FIRST_MS = 30 * 1000;
const UPDATE_EVERY_MS = 6 * 3600 * 1000;
const OPTIN_AFTER_MS = 8 * 1000;

document.addEventListener('click', handleClick);
document.addEventListener('keydown', handleKey);

function timedUpdateCheck() {
  checkForUpdate().catch(() => {});
}

// Files dropped on the window go to the compose dialog, opened for them
// when it is not open yet.
function registerDropHandler() {
  try {
    platform.onDrop(async (paths) => {
      if (!paths.length || !hasPartMethod('compose', 'addFiles')) return;
      if (callPart('compose', 'isOpen')) {
        callPart('compose', 'addFiles', paths);
      } else if (hasPartMethod('compose', 'open')) {
        await callPart('compose', 'open', {});
        callPart('compose', 'addFiles', paths);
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
  setTimeout(() => callPart('optin', 'maybeShow'), OPTIN_AFTER_MS);
  setInterval(refreshCounts, COUNTS_EVERY_MS);
}

start();
