// The selection of the mail list: the row open in the reader beside it,
// the rows ticked for an action on several, and the anchor from which a
// Shift click selects a range.  Only this module changes them; whoever
// changes them redraws the list (renderList in mail-list.js).
import { state } from './state.js';

let openId = null;
let selected = new Set();
let anchor = null;

export const isOpenRow = (id) => id === openId;
export const isSelected = (id) => selected.has(id);
export const selectedCount = () => selected.size;
export const selectedIds = () => [...selected];

// Ids of the loaded rows from `a` to `b` inclusive, in list order; only `b`
// when `a` is no longer in the list.
function rangeIds(a, b) {
  const ids = state.messages.map((m) => m.id);
  const i = ids.indexOf(a);
  const j = ids.indexOf(b);
  if (j < 0) return [];
  if (i < 0) return [b];
  return ids.slice(Math.min(i, j), Math.max(i, j) + 1);
}

// The row opened in the reader; a range starts from it.
export function setOpenRow(id) {
  openId = id;
  anchor = id;
}

// The tick box of row `id` turned on or off; with `range`, every row from
// the anchor to it follows.
export function tickRow(id, on, range) {
  const ids = range && anchor !== null ? rangeIds(anchor, id) : [id];
  for (const x of ids.length ? ids : [id]) {
    if (on) selected.add(x);
    else selected.delete(x);
  }
  anchor = id;
}

// Ctrl on a row: it joins or leaves the selection.
export function toggleRow(id) {
  if (selected.has(id)) selected.delete(id);
  else selected.add(id);
  anchor = id;
}

// Shift on a row: the rows from the anchor to it join the selection.
// False, and nothing changes, when there is no anchor.
export function selectRangeTo(id) {
  if (anchor === null) return false;
  for (const x of rangeIds(anchor, id)) selected.add(x);
  anchor = id;
  return true;
}

export function selectAll() {
  selected = new Set(state.messages.map((m) => m.id));
}

export function clearSelected() {
  selected = new Set();
}

// The list shows other rows (another filter, view or folder): nothing stays
// ticked and no range starts from an old row; the open row stays marked
// only with `keepOpen`.
export function resetSelection(keepOpen = false) {
  selected = new Set();
  anchor = null;
  if (!keepOpen) openId = null;
}
