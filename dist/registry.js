// The registry through which the interface's modules find each other.  The
// shell imports no view: each view, dialog or sidebar piece registers here,
// when app.js imports it, what the shell should call:
//
// - views: registerView(name, { render(main), on: { event(...args) }, onKey(ev) })
//   render draws the view into #main when state.view is `name` (the view
//   "welcome" stands in for all of them while there is no account); `on`
//   holds its reactions to page events (see VIEW_EVENTS), called only while
//   it is the open view; onKey gets key presses while it is open and no
//   dialog is.
// - parts: registerPart(name, { method(...) }) for dialogs and other pieces
//   that modules call by name.  The names and methods called today:
//     account  open(account | null)      the account editor
//     compose  open(options), isOpen(), close(), addFiles(paths)
//     settings open()
//     optin    maybeShow(), open(firstRun)
//   A dialog part marks its root with data-dialog="<name>"; its close, when
//   it has one, replaces the plain closing of the dialog root (for Escape
//   and [data-close]); its onKey(ev), when it has one, gets the other key
//   presses while it is the topmost dialog.  Calling a part or method that
//   nobody registered does nothing.
// - clicks: onClick(selector, handler) and registerAction(name, handler) feed
//   the one delegated click handler of the document.
//
// Registering a name twice is a fault of the modules and throws at start.

const views = new Map();
const parts = new Map();
const clickEntries = [];
const actions = new Map();

// The page events a view can react to, and what they pass.
export const VIEW_EVENTS = new Set([
  'synced', // a full synchronisation ended: (number of new mails)
  'folder-synced', // the open folder's own synchronisation ended (its mail may be new): ()
  'mailboxes', // the open account's folder list was loaded again: (account id)
  'background-mail', // new mail from the background watchers: (list)
  'scheduled-result', // a scheduled mail was sent or failed: (result)
  'followup-result', // an automatic follow-up was sent or failed: (result)
]);

function claim(map, kind, name, value) {
  if (typeof name !== 'string' || name === '') throw new Error(`${kind}: a name is needed`);
  if (map.has(name)) throw new Error(`${kind} "${name}" is registered twice`);
  map.set(name, value);
}

// ---- views ----------------------------------------------------------------

export function registerView(name, spec) {
  if (!spec || typeof spec.render !== 'function') throw new Error(`view "${name}": render is needed`);
  for (const event of Object.keys(spec.on || {}))
    if (!VIEW_EVENTS.has(event)) throw new Error(`view "${name}": unknown event "${event}"`);
  claim(views, 'view', name, spec);
}

export function viewOf(name) {
  return views.get(name) || null;
}

// Runs the reaction of view `name` to `event`, when it has one.
export function tellView(name, event, ...args) {
  const spec = views.get(name);
  const fn = spec && spec.on && spec.on[event];
  return fn ? fn(...args) : undefined;
}

// ---- parts ----------------------------------------------------------------

export function registerPart(name, api) {
  claim(parts, 'part', name, api);
}

export function hasPartMethod(name, method) {
  const p = parts.get(name);
  return !!p && typeof p[method] === 'function';
}

export function callPart(name, method, ...args) {
  const p = parts.get(name);
  return p && typeof p[method] === 'function' ? p[method](...args) : undefined;
}

// ---- clicks ---------------------------------------------------------------

// handler(el, ev) for a click on or inside an element matching `selector`.
// With { self: true } only a click on such an element itself counts, not one
// inside it.
export function onClick(selector, handler, { self = false } = {}) {
  if (clickEntries.some((e) => e.selector === selector)) throw new Error(`click "${selector}" is registered twice`);
  clickEntries.push({ selector, handler, self });
}

// handler(el, ev) for a click on an element with data-action="<name>".
export function registerAction(name, handler) {
  claim(actions, 'action', name, handler);
}

export function actionOf(name) {
  return actions.get(name) || null;
}

// The handler a click on `target` goes to: the innermost element, from the
// target outwards, that matches an entry; on one element the entry
// registered first wins.  Returns { el, handler } or null.
export function clickHandlerFor(target) {
  for (let el = target, depth = 0; el && el.nodeType === 1; el = el.parentElement, depth++) {
    for (const entry of clickEntries) {
      if ((entry.self && depth > 0) || !el.matches(entry.selector)) continue;
      return { el, handler: entry.handler };
    }
  }
  return null;
}
