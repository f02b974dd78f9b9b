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

// The frame's document: our policy first, so it governs everything after it.
// The mail's own HTML goes in unchanged: the frame, not escaping, is what
// keeps it harmless.
export function mailFrameDocument(mailHtml, allowRemote) {
  return String(
    html`<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${mailFramePolicy(allowRemote)}"><style>${raw(FRAME_STYLE)}</style></head><body>${raw(mailHtml)}</body></html>`,
  );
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
