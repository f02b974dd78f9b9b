// Start-up watchdog, loaded before the interface modules as a plain script
// so that it works even when they never finish loading.  A start that is not
// done within 12 s of the page being visible reloads the page, once per web
// view lifetime: the session key is set before reloading, and a later firing
// that finds it set leaves the page alone.
(function () {
  'use strict';
  var KEY = 'tv-boot-reload';
  var done = false;
  var timer = null;

  function stored() {
    try {
      return window.sessionStorage.getItem(KEY);
    } catch (e) {
      return null;
    }
  }
  function mark() {
    try {
      window.sessionStorage.setItem(KEY, '1');
    } catch (e) {
      /* ignored: the key then counts as unset */
    }
  }
  function unmark() {
    try {
      window.sessionStorage.removeItem(KEY);
    } catch (e) {
      /* ignored */
    }
  }
  function visible() {
    return document.visibilityState === 'visible';
  }
  function arm() {
    if (done || timer !== null || !visible()) return;
    timer = setTimeout(function () {
      timer = null;
      if (done || !visible()) return;
      if (stored() === '1') return;
      mark();
      window.location.reload();
    }, 12000);
  }

  document.addEventListener('visibilitychange', arm);
  window.tvBoot = {
    // Called by the interface once its start counts as done.
    done: function () {
      done = true;
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
      unmark();
    },
  };
  arm();
})();
