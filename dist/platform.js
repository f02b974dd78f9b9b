// The page's only door to the native side.  Everything else in the interface
// calls these functions; nothing else talks to the bridge.
//
// The bridge token arrives in the URL fragment ("#t=…"), which is never sent
// to a server; it stays in this module's memory and is written to no storage.
// The fragment itself is left in place so that a reload of the page (the
// start-up watchdog, or the back end after a hidden start) still finds it.

const token = (() => {
  try {
    return new URLSearchParams(location.hash.slice(1)).get('t') || '';
  } catch {
    return '';
  }
})();

// What the user reads when the bridge cannot be reached (the back end has
// gone or is restarting): fetch's own words ("Failed to fetch") say nothing
// to a user.
export const BRIDGE_LOST = 'Tidak terhubung ke Tarvelo. Coba lagi sebentar lagi.';

// fetch rejects with a TypeError for a network failure, also while the body
// is read; anything else (an answer that is not JSON) keeps its own text.
function transportError(e) {
  return new Error(e instanceof TypeError ? BRIDGE_LOST : String((e && e.message) || e));
}

async function post(path, args) {
  const body = JSON.stringify(args ?? {});
  let res;
  try {
    res = await fetch(path, {
      method: 'POST',
      headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
      body,
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch (e) {
    throw transportError(e);
  }
  if (res.status !== 200) throw new Error('HTTP ' + res.status);
  let answer;
  try {
    answer = await res.json();
  } catch (e) {
    throw transportError(e);
  }
  if (answer && typeof answer === 'object' && Object.prototype.hasOwnProperty.call(answer, 'error')) {
    // The rejection is the back end's value itself (normally its text), so
    // the caller can show it unchanged.
    throw answer.error;
  }
  return answer ? answer.ok : undefined;
}

// Calls a back-end command.  Resolves with its value; rejects with the
// back end's error value (a text) or an Error for a transport failure.
export function invoke(name, args = {}) {
  return post('/invoke/' + encodeURIComponent(name), args);
}

function platformOp(op, args = {}) {
  return post('/platform/' + encodeURIComponent(op), args);
}

// ---- events ---------------------------------------------------------------

let source = null;
const handlers = new Map(); // event name -> Set of handlers

function ensureSource() {
  if (source) return source;
  source = new EventSource('/events?t=' + encodeURIComponent(token));
  return source;
}

// Registers a handler for a back-end event; returns a function that removes it.
export function listen(name, handler) {
  const es = ensureSource();
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
    es.addEventListener(name, (ev) => {
      let payload = null;
      try {
        payload = JSON.parse(ev.data);
      } catch {
        payload = null;
      }
      for (const h of [...(handlers.get(name) || [])]) {
        try {
          h(payload);
        } catch (e) {
          console.warn('event handler failed', name, e);
        }
      }
    });
  }
  set.add(handler);
  return () => set.delete(handler);
}

// Files dropped on the window: handler(paths), absolute paths.
export function onDrop(handler) {
  return listen('file-drop', (p) => {
    const paths = p && Array.isArray(p.paths) ? p.paths.filter((x) => typeof x === 'string') : [];
    handler(paths);
  });
}

// ---- desktop operations ---------------------------------------------------

// Native open dialog: a list of absolute paths, or null when cancelled.
export function openDialog({ multiple = false, directory = false, filters = [], title = '' } = {}) {
  return platformOp('open_dialog', { multiple, directory, filters, title });
}

// Native save dialog: an absolute path, or null when cancelled.
export function saveDialog({ defaultPath = '', filters = [], title = '' } = {}) {
  return platformOp('save_dialog', { defaultPath, filters, title });
}

export function openUrl(url) {
  return platformOp('open_url', { url: String(url) });
}

export function revealFile(path) {
  return platformOp('reveal_file', { path: String(path) });
}

// A desktop notification; sound is a sound name or null.
export function notify({ title, body, sound = null }) {
  return platformOp('notify', { title: String(title ?? ''), body: String(body ?? ''), sound: sound ?? null });
}

export function notificationPermission() {
  return platformOp('notify_permission', {});
}

export function requestNotificationPermission() {
  return platformOp('notify_permission', {});
}

export const autostart = {
  isEnabled: () => platformOp('autostart_get', {}).then((v) => v === true),
  enable: () => platformOp('autostart_set', { enabled: true }),
  disable: () => platformOp('autostart_set', { enabled: false }),
};

export function version() {
  return platformOp('version', {});
}

export function focusWindow() {
  return platformOp('window_focus', {});
}
