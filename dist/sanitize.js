// The allow-list sanitiser for mail HTML the user writes, pastes or quotes,
// and the two small HTML/text converters.  Parsing happens in a detached
// document made by DOMParser: nothing in it runs or loads.
import { html, raw } from './html.js';

const REMOVE = new Set([
  'SCRIPT', 'STYLE', 'IFRAME', 'OBJECT', 'EMBED', 'FORM', 'INPUT', 'BUTTON', 'TEXTAREA', 'SELECT', 'META',
  'LINK', 'HEAD', 'TITLE', 'SVG', 'MATH', 'NOSCRIPT', 'TEMPLATE', 'VIDEO', 'AUDIO', 'CANVAS', 'BASE',
]);

const KEEP = new Set([
  'P', 'BR', 'DIV', 'SPAN', 'B', 'STRONG', 'I', 'EM', 'U', 'S', 'A', 'UL', 'OL', 'LI', 'BLOCKQUOTE', 'IMG',
  'H1', 'H2', 'H3', 'H4', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TD', 'TH', 'HR', 'FONT', 'CENTER', 'SMALL',
  'SUB', 'SUP', 'PRE', 'CODE',
]);

const ANY_ELEMENT_ATTRS = new Set(['alt', 'width', 'height', 'colspan', 'rowspan', 'align', 'valign']);

// A style value is dropped when it can load something or change the layout
// around the mail.  A backslash is refused too: CSS escapes can spell any of
// the refused words (u\72l( is url(), and "image-set" loads an image from a
// plain string without url().
function styleAllowed(value) {
  if (/url\s*\(/i.test(value)) return false;
  if (/expression|position|behavior|javascript|@import|image-set/i.test(value)) return false;
  if (value.includes('\\')) return false;
  return true;
}

// The one class that survives: the signature block's DIV.  The compose
// dialog finds the signature by it after every pass of its content through
// this sanitiser, and it goes out with the mail; any other class (or a
// longer class list) is dropped like every other attribute.
const SIGNATURE_CLASS = 'tv-sig';

function attributeAllowed(tag, name, rawValue, allowRemoteImages) {
  const value = rawValue.trim();
  if (name === 'class') return tag === 'DIV' && value === SIGNATURE_CLASS;
  if (name === 'href') return tag === 'A' && /^(https?|mailto):/i.test(value);
  if (name === 'src')
    return tag === 'IMG' && (/^data:image\//i.test(value) || (allowRemoteImages && /^https:/i.test(value)));
  if (ANY_ELEMENT_ATTRS.has(name)) return true;
  if (name === 'color') return tag === 'FONT';
  if (name === 'style') return styleAllowed(value);
  return false;
}

function cleanChildren(parent, allowRemoteImages) {
  for (const node of Array.from(parent.childNodes)) cleanNode(node, allowRemoteImages);
}

function cleanNode(node, allowRemoteImages) {
  if (node.nodeType === Node.COMMENT_NODE) {
    node.remove();
    return;
  }
  if (node.nodeType !== Node.ELEMENT_NODE) {
    // Text stays; anything else that is not an element (processing
    // instructions and the like) carries no content worth keeping.
    if (node.nodeType !== Node.TEXT_NODE && node.nodeType !== Node.CDATA_SECTION_NODE) node.remove();
    return;
  }
  const tag = node.tagName.toUpperCase();
  if (REMOVE.has(tag)) {
    node.remove();
    return;
  }
  cleanChildren(node, allowRemoteImages);
  if (!KEEP.has(tag)) {
    node.replaceWith(...Array.from(node.childNodes));
    return;
  }
  for (const attr of Array.from(node.attributes)) {
    const name = attr.name.toLowerCase();
    if (!attributeAllowed(tag, name, attr.value, allowRemoteImages)) node.removeAttribute(attr.name);
  }
  if (tag === 'IMG' && !node.hasAttribute('src')) {
    const alt = node.getAttribute('alt') || '';
    node.replaceWith(node.ownerDocument.createTextNode(alt ? '[' + alt + ']' : ''));
  }
}

const BLOCKS_IN_P = 'ul, ol, div, blockquote, table, p, h1, h2, h3, h4, pre';

function parse(html) {
  return new DOMParser().parseFromString(String(html ?? ''), 'text/html');
}

export function sanitizeHtml(html, allowRemoteImages = true) {
  const doc = parse(html);
  const body = doc.body;
  if (!body) return '';
  cleanChildren(body, allowRemoteImages);
  for (const p of Array.from(body.querySelectorAll('p'))) {
    if (p.querySelector(BLOCKS_IN_P)) p.replaceWith(...Array.from(p.childNodes));
  }
  return body.innerHTML;
}

export function htmlToText(html) {
  let s = String(html ?? '');
  s = s.replace(/<(style|script|head)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, '');
  s = s.replace(/<br\b[^>]*>/gi, '\n');
  // The line break goes in front of the closing tag, which stays: a table
  // whose closing tags were gone would stay open, and the parser would move
  // the text after it in front of it.
  s = s.replace(/<\/(p|div|li|tr|h[1-6]|blockquote|table)\s*>/gi, '\n$&');
  const body = parse(s).body;
  const text = body ? body.textContent || '' : '';
  return text
    .replace(/[ \t\u00a0]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

export function textToHtml(text) {
  const paragraphs = String(text ?? '')
    .split(/(?:\r?\n){2,}/)
    .map((piece) => html`<p>${piece.split(/\r?\n/).map((line, i) => (i ? html`<br>${line}` : line))}</p>`);
  return String(html`${paragraphs}`);
}

export function signatureBlock(account) {
  if (!account) return '';
  let inner = '';
  if (account.signature_html) inner = sanitizeHtml(account.signature_html);
  else if (account.signature) inner = textToHtml(account.signature);
  if (!inner) return '';
  return String(html`<p><br></p><div class="tv-sig">${raw(inner)}</div>`);
}
