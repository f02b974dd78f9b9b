// The one way the interface builds markup.  `html` is a tagged template:
// every interpolated value is escaped as text, so a subject, an address or
// a server's error text can never become an element or leave an attribute.
// Only markup the interface itself vouches for passes unchanged: the result
// of another `html` template, or a value wrapped in `raw` (our own SVG
// icons, the sanitiser's output).  Arrays are joined after each item is
// treated the same way; null, undefined and false leave nothing, so a
// condition can stand in a template as `${cond && html`…`}`.
//
// Attribute values must be quoted in the template: escaping covers both
// quote characters, but an unquoted attribute ends at a space.
//
// A long template is broken inside a tag, just before its closing ">"
// (`...</label` newline `><label ...`): white space between two elements
// would be text of its own in the page, white space inside a tag is not.

export function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Markup that is known to be safe.  Built only by `html` and `raw`; its
// text form is the markup itself, so it can be assigned to innerHTML.
class Markup {
  #text;
  constructor(text) {
    this.#text = text;
    Object.freeze(this);
  }
  toString() {
    return this.#text;
  }
}

export function isMarkup(value) {
  return value instanceof Markup;
}

// Marks a text as trusted markup.  Never pass it anything that came from
// outside the interface unless a sanitiser made it.
export function raw(text) {
  if (text instanceof Markup) return text;
  return new Markup(text === null || text === undefined ? '' : String(text));
}

function piece(value) {
  if (value instanceof Markup) return value.toString();
  if (Array.isArray(value)) return value.map(piece).join('');
  if (value === null || value === undefined || value === false) return '';
  return escapeHtml(value);
}

export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += piece(values[i]) + strings[i + 1];
  return new Markup(out);
}

// Replaces the content of `el`.  A plain text is shown as text, like any
// other value that is not markup.
export function setHtml(el, value) {
  el.innerHTML = piece(value);
}
