// Shared state of the interface and the small helpers every view uses:
// the command call, toasts, the account lookup and storage that never throws.
import { invoke } from './platform.js';

// The escaper itself lives with the template helper; views use `html`.
export { escapeHtml } from './html.js';

// The view state.
export const state = {
  view: 'inbox',
  accountFilter: null,
  mailbox: null,
  mailboxes: {},
  accounts: [],
  templates: [],
  selectedTemplate: null,
  messages: [],
  hasMore: false,
  hidden: new Set(),
  query: '',
  filter: '',
  syncing: false,
  seq: null,
  readMode: 'now',
  prospectUnread: 0,
};

// Other shared state of the script.
export const shared = {
  openMessage: null,
  domainCache: new Map(),
  domainInFlight: new Map(),
  compose: null,
  pending: null,
  lastUpdate: null,
};

// The message of a rejected command: the rejection itself when it is a
// text, else its message, else its text form.
export function errorMessage(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Calls a back-end command; throws an Error whose message is shown unchanged.
export async function callCommand(name, args = {}) {
  try {
    return await invoke(name, args);
  } catch (e) {
    throw new Error(errorMessage(e));
  }
}

export function accountById(id) {
  return state.accounts.find((a) => String(a.id) === String(id)) || null;
}

export function byId(id) {
  return document.getElementById(id);
}

// Appends a toast.  The text is set as text, never as HTML.  A toast with a
// key takes the place of the toast of the same key still shown: a progress
// toast gives way to its outcome, and a failure repeated while its toast is
// up stays one toast.
export function showToast(text, isError = false, ms = 4500, action = null, key = null) {
  const root = byId('toast-root');
  if (!root) return null;
  const el = document.createElement('div');
  el.className = 'toast' + (isError ? ' error' : '');
  if (key !== null) el.dataset.key = String(key);
  el.setAttribute('role', isError ? 'alert' : 'status');
  const span = document.createElement('span');
  span.className = 'toast-text';
  span.textContent = text === null || text === undefined ? '' : String(text);
  el.appendChild(span);
  if (action && action.label) {
    ms = Math.max(ms, 6000);
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'toast-action';
    btn.textContent = action.label;
    btn.addEventListener('click', () => {
      el.remove();
      try {
        const r = action.run && action.run();
        if (r && typeof r.catch === 'function') r.catch((e) => showToast(errorMessage(e), true));
      } catch (e) {
        showToast(errorMessage(e), true);
      }
    });
    el.appendChild(btn);
  }
  const before = key === null ? null : Array.from(root.children).find((t) => t.dataset.key === String(key));
  if (before) before.replaceWith(el);
  else root.appendChild(el);
  setTimeout(() => el.remove(), isError ? ms * 2 : ms);
  return el;
}

// A yes/no question.  The native dialog of the web view.
export function ask(question) {
  try {
    return window.confirm(question);
  } catch {
    return false;
  }
}

// Storage access that never throws; a failure counts as unset.
export const local = {
  get(key) {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      /* ignored */
    }
  },
};

export const session = {
  get(key) {
    try {
      return window.sessionStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      window.sessionStorage.setItem(key, value);
    } catch {
      /* ignored */
    }
  },
  remove(key) {
    try {
      window.sessionStorage.removeItem(key);
    } catch {
      /* ignored */
    }
  },
};
