// Drafts whose send the page has started and not yet seen end, from the
// compose dialog or from the outbox page: a second start of the same send
// is refused here, before the back end is asked.
const draftsInFlight = new Set();

export function claimDraftSend(id) {
  if (id === null || id === undefined) return true;
  const key = Number(id);
  if (draftsInFlight.has(key)) return false;
  draftsInFlight.add(key);
  return true;
}

export function releaseDraftSend(id) {
  if (id !== null && id !== undefined) draftsInFlight.delete(Number(id));
}
