// The rich text editor: a contenteditable area with a small toolbar, a link
// bar, and paste handling that sanitises HTML and embeds small images.
import { showToast } from './state.js';
import { html, raw, setHtml } from './html.js';
import { sanitizeHtml } from './sanitize.js';

const MAX_PASTED_IMAGE = 1024 * 1024;

const TOOLBAR = [
  { cmd: 'bold', title: 'Tebal (Ctrl+B)', label: html`<b>B</b>` },
  { cmd: 'italic', title: 'Miring (Ctrl+I)', label: html`<i>I</i>` },
  { cmd: 'underline', title: 'Garis bawah (Ctrl+U)', label: html`<u>U</u>` },
  {
    cmd: 'link',
    title: 'Sisipkan link (Ctrl+K)',
    label: raw(
      '<svg viewBox="0 0 24 24" width="15" height="15" fill="none" stroke="currentColor" stroke-width="2" ' +
        'stroke-linecap="round" aria-hidden="true"><path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/>' +
        '<path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/></svg>',
    ),
  },
  { cmd: 'insertUnorderedList', title: 'Daftar poin', label: '•≡' },
  { cmd: 'insertOrderedList', title: 'Daftar bernomor', label: '1≡' },
  { cmd: 'clear', title: 'Hapus format', label: 'T̸' },
];

// Markup of an editor; `extra` adds buttons: [{key, label, title}].
export function richEditorHtml(id, extra = []) {
  const buttons = TOOLBAR.map(
    (b) => html`<button type="button" class="rte-btn" data-rte="${b.cmd}" title="${b.title}">${b.label}</button>`,
  ).concat(
    extra.map(
      (b) =>
        html`<button type="button" class="rte-btn rte-extra" data-rte-extra="${b.key}" title="${b.title}">${b.label}</button>`,
    ),
  );
  return html`<div class="rte" id="${id}"><div class="rte-toolbar">${buttons}</div><div class="rte-linkbar" hidden><input type="text" class="rte-link-input" placeholder="https://contoh.com"><button type="button" class="btn small rte-link-insert">Sisipkan</button></div><div class="rte-area" contenteditable="true" spellcheck="true"></div></div>`;
}

// Wires the editor made by richEditorHtml.  Returns its controller.
export function mountRichEditor(root, { html: startHtml = '', onChange = () => {}, onExtra = {} } = {}) {
  // The editor's parts and the selection it last had in its text.
  const ed = {
    root,
    area: root.querySelector('.rte-area'),
    linkbar: root.querySelector('.rte-linkbar'),
    linkInput: root.querySelector('.rte-link-input'),
    savedRange: null,
    onChange,
    onExtra,
  };
  setHtml(ed.area, raw(sanitizeHtml(startHtml)));
  wireToolbar(ed);
  wireLinkBar(ed);
  wireTyping(ed);
  wirePaste(ed);
  wireDrop(ed);
  return {
    area: ed.area,
    getHtml: () => ed.area.innerHTML,
    setHtml: (h) => setHtml(ed.area, raw(sanitizeHtml(h))),
    // Inserts markup (an `html` result or sanitised HTML) where the cursor
    // was last (at the end when unknown).
    insertHtml: (h) => exec(ed, 'insertHTML', h),
    focus: () => ed.area.focus(),
  };
}

// ---- selection and commands ---------------------------------------------------

function rememberSelection(ed) {
  const sel = window.getSelection();
  if (sel && sel.rangeCount && ed.area.contains(sel.getRangeAt(0).commonAncestorContainer))
    ed.savedRange = sel.getRangeAt(0).cloneRange();
}

// The focus back in the text, at the remembered selection or at its end.
function restoreSelection(ed) {
  ed.area.focus();
  const sel = window.getSelection();
  if (!sel) return;
  sel.removeAllRanges();
  if (ed.savedRange && ed.area.contains(ed.savedRange.commonAncestorContainer)) {
    sel.addRange(ed.savedRange);
  } else {
    const r = document.createRange();
    r.selectNodeContents(ed.area);
    r.collapse(false);
    sel.addRange(r);
  }
}

// Markup values are passed on as their text.
function exec(ed, cmd, value = null) {
  restoreSelection(ed);
  document.execCommand(cmd, false, value === null ? null : String(value));
  rememberSelection(ed);
  ed.onChange();
}

// ---- toolbar and link bar -----------------------------------------------------

function wireToolbar(ed) {
  const toolbar = ed.root.querySelector('.rte-toolbar');
  // Toolbar buttons must not take the selection away from the text.
  toolbar.addEventListener('mousedown', (ev) => {
    if (ev.target.closest('button')) ev.preventDefault();
  });
  toolbar.addEventListener('click', (ev) => {
    const btn = ev.target.closest('button');
    if (!btn) return;
    const extra = btn.getAttribute('data-rte-extra');
    if (extra) {
      rememberSelection(ed);
      if (ed.onExtra[extra]) ed.onExtra[extra]();
      return;
    }
    const cmd = btn.getAttribute('data-rte');
    if (cmd === 'link') showLinkBar(ed);
    else if (cmd === 'clear') {
      exec(ed, 'removeFormat');
      exec(ed, 'unlink');
    } else exec(ed, cmd);
  });
}

function showLinkBar(ed) {
  rememberSelection(ed);
  ed.linkbar.hidden = false;
  ed.linkInput.value = 'https://';
  ed.linkInput.focus();
  ed.linkInput.select();
}

// The link of the link bar on the selected text, or as its own text where
// nothing is selected; an address without a scheme gets one.
function insertLink(ed) {
  let url = ed.linkInput.value.trim();
  ed.linkbar.hidden = true;
  if (!url || url === 'https://') {
    restoreSelection(ed);
    return;
  }
  if (!/^(https?|mailto):/i.test(url)) url = (url.includes('@') && !url.includes('/') ? 'mailto:' : 'https://') + url;
  restoreSelection(ed);
  const sel = window.getSelection();
  if (!sel || !sel.rangeCount || sel.getRangeAt(0).collapsed) {
    const text = url.replace(/^mailto:/i, '');
    document.execCommand('insertHTML', false, String(html`<a href="${url}">${text}</a>&nbsp;`));
  } else {
    document.execCommand('createLink', false, url);
  }
  rememberSelection(ed);
  ed.onChange();
}

function wireLinkBar(ed) {
  const insert = ed.root.querySelector('.rte-link-insert');
  insert.addEventListener('mousedown', (ev) => ev.preventDefault());
  insert.addEventListener('click', () => insertLink(ed));
  ed.linkInput.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      insertLink(ed);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      ed.linkbar.hidden = true;
      restoreSelection(ed);
    }
  });
}

// ---- typing, pasting and dropping -------------------------------------------------

function wireTyping(ed) {
  const { area } = ed;
  area.addEventListener('keydown', (ev) => {
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && ev.key.toLowerCase() === 'k') {
      ev.preventDefault();
      showLinkBar(ed);
    }
  });
  const remember = () => rememberSelection(ed);
  area.addEventListener('keyup', remember);
  area.addEventListener('mouseup', remember);
  area.addEventListener('input', () => {
    rememberSelection(ed);
    ed.onChange();
  });
}

// A pasted image is embedded up to 1 MB; pasted HTML is sanitised; plain
// text pastes normally.
function wirePaste(ed) {
  ed.area.addEventListener('paste', (ev) => {
    const data = ev.clipboardData;
    if (!data) return;
    const image = Array.from(data.items || []).find((it) => it.kind === 'file' && it.type.startsWith('image/'));
    if (image) {
      ev.preventDefault();
      embedImage(ed, image.getAsFile());
      return;
    }
    const pasted = data.getData('text/html');
    if (pasted) {
      ev.preventDefault();
      exec(ed, 'insertHTML', sanitizeHtml(pasted));
    }
  });
}

function embedImage(ed, file) {
  if (!file) return;
  if (file.size > MAX_PASTED_IMAGE) {
    showToast('Gambar yang ditempel lebih dari 1 MB. Kirim sebagai lampiran saja.', true);
    return;
  }
  const reader = new FileReader();
  reader.onload = () => {
    const url = String(reader.result || '');
    if (!/^data:image\//i.test(url)) return;
    exec(ed, 'insertHTML', html`<img src="${url}" style="max-width:100%">`);
  };
  reader.readAsDataURL(file);
}

// A drop brings markup in just like a paste, so it passes the same
// sanitiser: otherwise a page dragged from a browser would put its
// scripts' neighbours, frames, forms and tracking images into the mail.
// Moving text inside the editor is left to the browser (it is already
// clean, and a move must also remove the source).  Files dropped here are
// not inlined: the window's own drop handling attaches them.
function wireDrop(ed) {
  const { area } = ed;
  let draggingInside = false;
  area.addEventListener('dragstart', () => {
    draggingInside = true;
  });
  area.addEventListener('dragend', () => {
    draggingInside = false;
  });
  area.addEventListener('drop', (ev) => {
    const data = ev.dataTransfer;
    if (!data || draggingInside) return;
    const types = Array.from(data.types || []);
    if (types.includes('Files')) {
      ev.preventDefault();
      return;
    }
    const dropped = types.includes('text/html') ? data.getData('text/html') : '';
    if (!dropped) return;
    ev.preventDefault();
    const at = document.caretRangeFromPoint ? document.caretRangeFromPoint(ev.clientX, ev.clientY) : null;
    if (at && area.contains(at.commonAncestorContainer)) ed.savedRange = at;
    exec(ed, 'insertHTML', sanitizeHtml(dropped));
  });
}
