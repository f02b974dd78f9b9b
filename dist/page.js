// The frame of a page view (a title over a body) and, until the page's
// own content is built, the back end's answer to the page's command: a
// command the back end cannot run yet shows its own error text.
import { state, callCommand, showToast, byId } from './state.js';
import { html, setHtml } from './html.js';

// A render function for view `view` with the given title, whose body shows
// the error of `command` when it fails.
export function pageRender(view, title, command, args = {}) {
  return async (main) => {
    setHtml(
      main,
      html`<div class="page" data-page="${view}"><div class="page-head"><h1>${title}</h1></div><div class="page-body" id="page-body"></div></div>`,
    );
    try {
      await callCommand(command, args);
    } catch (e) {
      if (state.view !== view) return;
      const body = byId('page-body');
      if (body) setHtml(body, html`<p class="notice error">${e.message}</p>`);
      showToast(e.message, true);
    }
  };
}
