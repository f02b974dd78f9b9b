// Received mail HTML is never sanitised for display: it is isolated in a
// sandboxed frame without scripts, forms or pop-ups, whose own content
// security policy decides what may load.
//
// Until the user chooses "Tampilkan gambar" nothing remote may load: no
// images, and no remote style sheets or fonts either (a remote font or style
// sheet reveals the reading of a mail just as a tracking pixel does).
import { openUrl } from './platform.js';
import { showToast } from './state.js';
import { html, raw } from './html.js';
import { callPart } from './registry.js';

export function mailFramePolicy(allowRemote) {
  return allowRemote
    ? "default-src 'none'; img-src https: http: data: cid:; style-src 'unsafe-inline' https:; font-src data: https:"
    : "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:";
}

const FRAME_STYLE =
  'html,body{margin:0;padding:0}' +
  'body{font:14px "Segoe UI",system-ui,sans-serif;line-height:1.55;color:#1b1f2a;margin:12px 0;' +
  'overflow-wrap:anywhere;word-break:break-word}' +
  'img,table{max-width:100%}img{height:auto}';

// What makes a browser fetch ahead of any use, which the frame's policy
// does not (or not always) govern: link elements (prefetch, preload,
// modulepreload, dns-prefetch, preconnect, prerender, and remote style sheets
// too), speculation rules and other scripts, document directives written as
// meta http-equiv (a Link header, DNS prefetch control, refresh), the
// preload attribute of media, and those words in any rel attribute.
const FETCH_AHEAD_ELEMENTS = 'link, meta[http-equiv], script';
const FETCH_AHEAD_RELS = new Set(['prefetch', 'preload', 'modulepreload', 'dns-prefetch', 'preconnect', 'prerender']);

// Removes the fetch-ahead parts from `root` and from the content of every
// template in it (a declarative shadow root is live in the frame); true when
// something was removed.
function stripFetchAhead(root) {
  let found = false;
  for (const el of Array.from(root.querySelectorAll(FETCH_AHEAD_ELEMENTS))) {
    el.remove();
    found = true;
  }
  for (const el of Array.from(root.querySelectorAll('[preload]'))) {
    el.removeAttribute('preload');
    found = true;
  }
  for (const el of Array.from(root.querySelectorAll('[rel]'))) {
    const words = el.getAttribute('rel').split(/[\t\n\f\r ]+/).filter(Boolean);
    const kept = words.filter((w) => !FETCH_AHEAD_RELS.has(w.toLowerCase()));
    if (kept.length === words.length) continue;
    if (kept.length) el.setAttribute('rel', kept.join(' '));
    else el.removeAttribute('rel');
    found = true;
  }
  for (const t of Array.from(root.querySelectorAll('template'))) {
    if (stripFetchAhead(t.content)) found = true;
  }
  return found;
}

// The frame's document: our policy first, so it governs everything after it,
// and DNS prefetching off before any link of the mail is seen.  The mail's
// own HTML goes in unchanged but for its fetch-ahead parts: the frame, not
// escaping, is what keeps it harmless.  The text is parsed here as the frame
// will parse it (a script-less document); when something had to go, the
// cleaned document is written out and parsed again, until a parse finds
// nothing (serialising and parsing again may build a different tree).  A
// mail that never comes out clean is shown as its text.
export function mailFrameDocument(mailHtml, allowRemote) {
  const build = (body) =>
    String(
      html`<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${mailFramePolicy(allowRemote)}"><meta http-equiv="x-dns-prefetch-control" content="off"><style>${raw(FRAME_STYLE)}</style></head><body>${raw(body)}</body></html>`,
    );
  let text = build(mailHtml);
  for (let round = 1; ; round++) {
    const doc = new DOMParser().parseFromString(text, 'text/html');
    // Everything of the mail is in the body (or a frameset in its place):
    // in the body the parser keeps even head elements where they stand.
    let found = false;
    for (const part of Array.from(doc.documentElement.children)) {
      if (part !== doc.head && stripFetchAhead(part)) found = true;
    }
    if (!found) return text;
    if (round === 4) return build(html`<pre>${doc.body ? doc.body.textContent : ''}</pre>`);
    text = '<!doctype html>' + doc.documentElement.outerHTML;
  }
}

// Whether a mail's HTML refers to anything the frame's policy keeps out
// until "Tampilkan gambar": pictures (also in srcset, background and poster
// attributes, SVG images) and what style attributes and style elements load
// (url() and @import).  Inline pictures (data:, and cid: parts) are not
// remote; a reference without a scheme counts as remote, since a base
// element may make it one.  Only then has the reader's bar anything to
// offer.
const CSS_REFERENCE = /url\(\s*(['"]?)([^'")]*)\1\s*\)|@import\s+(['"])([^'"]*)\3/gi;

function isRemoteUrl(value) {
  const u = String(value ?? '').trim();
  if (u === '' || u.startsWith('#')) return false;
  const scheme = u.match(/^([a-z][a-z0-9+.-]*):/i);
  return !scheme || /^https?$/i.test(scheme[1]);
}

function cssIsRemote(text) {
  for (const m of String(text).matchAll(CSS_REFERENCE)) if (isRemoteUrl(m[2] ?? m[4])) return true;
  return false;
}

// The candidates of a srcset: every token that is not a size descriptor.
function srcsetUrls(value) {
  return String(value)
    .split(/\s+/)
    .map((t) => t.replace(/,$/, ''))
    .filter((t) => t && !/^\d+(?:\.\d+)?[wxh]$/i.test(t));
}

function elementIsRemote(el) {
  const name = el.localName;
  const remote = (attr) => el.hasAttribute(attr) && isRemoteUrl(el.getAttribute(attr));
  if ((name === 'img' || name === 'input') && remote('src')) return true;
  if ((name === 'img' || name === 'source') && el.hasAttribute('srcset'))
    if (srcsetUrls(el.getAttribute('srcset')).some(isRemoteUrl)) return true;
  if (name === 'video' && remote('poster')) return true;
  if ((name === 'image' || name === 'use' || name === 'feImage') && (remote('href') || remote('xlink:href'))) return true;
  if (remote('background')) return true;
  if (el.hasAttribute('style') && cssIsRemote(el.getAttribute('style'))) return true;
  return name === 'style' && cssIsRemote(el.textContent);
}

// Templates count too: a declarative shadow root is drawn in the frame.
function treeIsRemote(root) {
  for (const el of Array.from(root.querySelectorAll('*'))) {
    if (elementIsRemote(el)) return true;
    if (el.localName === 'template' && treeIsRemote(el.content)) return true;
  }
  return false;
}

export function hasRemoteContent(mailHtml) {
  return treeIsRemote(new DOMParser().parseFromString(String(mailHtml ?? ''), 'text/html'));
}

const LINK_FAILED = 'Link tidak bisa dibuka di browser. Coba lagi, atau salin link-nya dari email di webmail.';

// What a click on a link inside a mail does: only http and https go to the
// system browser; mailto opens compose; every other scheme does nothing.
export function mailLinkTarget(href) {
  const h = String(href ?? '').trim();
  if (/^https?:/i.test(h)) return { kind: 'web', url: h };
  if (/^mailto:/i.test(h)) {
    let to = h.slice(7);
    const q = to.indexOf('?');
    if (q >= 0) to = to.slice(0, q);
    try {
      to = decodeURIComponent(to);
    } catch {
      /* keep it as written */
    }
    return { kind: 'mail', to };
  }
  return { kind: 'none' };
}

function handleLinkClick(ev) {
  const target = ev.target && ev.target.closest ? ev.target.closest('a[href]') : null;
  if (!target) return;
  ev.preventDefault();
  ev.stopPropagation();
  if (ev.type !== 'click') return;
  const t = mailLinkTarget(target.getAttribute('href'));
  if (t.kind === 'web') {
    openUrl(t.url).catch(() => showToast(LINK_FAILED, true));
  } else if (t.kind === 'mail') {
    callPart('compose', 'open', { to: t.to });
  }
}

// Puts `mailHtml` into `iframe` as an isolated mail document.
export function showMailFrame(iframe, mailHtml, allowRemote = false) {
  iframe.setAttribute('sandbox', 'allow-same-origin');
  iframe.setAttribute('title', 'Isi email');
  iframe.setAttribute('referrerpolicy', 'no-referrer');
  const fit = () => {
    try {
      const doc = iframe.contentDocument;
      if (doc && doc.documentElement) iframe.style.height = doc.documentElement.scrollHeight + 8 + 'px';
    } catch {
      /* the frame went away */
    }
  };
  iframe.onload = () => {
    const doc = iframe.contentDocument;
    if (!doc) return;
    doc.addEventListener('click', handleLinkClick, true);
    doc.addEventListener('auxclick', handleLinkClick, true);
    for (const img of Array.from(doc.images)) img.addEventListener('load', fit);
    fit();
    setTimeout(fit, 400);
  };
  iframe.srcdoc = mailFrameDocument(mailHtml, allowRemote);
}
