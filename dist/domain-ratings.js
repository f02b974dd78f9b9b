// Domain ratings of the outreach pages, filled in the background: what the
// back end has cached first, then fresh analyses of the stale domains, two
// at a time.  Ratings land in the shared domain cache that the reader's
// domain card uses too; the pages only redraw from it.
import { shared, callCommand } from './state.js';
import { registrableDomain, ownDomains } from './formats.js';
import { fetchDomainInfo } from './domain-card.js';

const REFRESH_AGE_SECS = 14 * 86400;
const WORKERS = 2;
const REDRAW_DELAY_MS = 300;

// A newer fill supersedes the one running: its workers stop taking domains,
// so opening another page does not leave two queues running side by side.
let generation = 0;
let redrawTimer = null;

// The cached rating of a contact address, or null.
export function ratingOf(address) {
  return shared.domainCache.get(registrableDomain(address)) || null;
}

function cacheAnswer(answer) {
  const list = Array.isArray(answer) ? answer : answer && typeof answer === 'object' ? Object.values(answer) : [];
  for (const info of list) {
    if (!info || typeof info !== 'object' || typeof info.domain !== 'string') continue;
    const dom = registrableDomain(info.domain);
    if (dom) shared.domainCache.set(dom, info);
  }
}

function isStale(dom, nowSecs) {
  const info = shared.domainCache.get(dom);
  if (!info) return true;
  const at = Number(info.fetched_at);
  return !Number.isFinite(at) || nowSecs - at > REFRESH_AGE_SECS;
}

// The distinct prospect domains of `rows` (objects with contact_email):
// registrable, with a dot, not one of the user's own.
export function prospectDomains(rows) {
  const own = ownDomains();
  const out = new Set();
  for (const r of rows || []) {
    const dom = registrableDomain(r && r.contact_email);
    if (dom.includes('.') && !own.has(dom)) out.add(dom);
  }
  return [...out];
}

function scheduleRedraw(redraw) {
  if (redrawTimer) clearTimeout(redrawTimer);
  redrawTimer = setTimeout(() => {
    redrawTimer = null;
    redraw();
  }, REDRAW_DELAY_MS);
}

// Fills the ratings of `rows` and calls `redraw` when there is something
// new to show.  A back end that cannot answer (no cache, no analysis) only
// leaves the ratings unknown.
export async function fillDomainRatings(rows, redraw) {
  const mine = ++generation;
  const domains = prospectDomains(rows);
  if (!domains.length) return;
  try {
    cacheAnswer(await callCommand('domains_cached', { domains }));
  } catch {
    /* no cached ratings: every domain counts as stale */
  }
  if (mine !== generation) return;
  redraw();
  const nowSecs = Math.floor(Date.now() / 1000);
  const queue = domains.filter((d) => isStale(d, nowSecs));
  const worker = async () => {
    while (queue.length && mine === generation) {
      const dom = queue.shift();
      await fetchDomainInfo(dom, false);
      if (mine === generation) scheduleRedraw(redraw);
    }
  };
  await Promise.all(Array.from({ length: WORKERS }, worker));
}
