// Desktop notifications: permission and the user's switches, new mail and
// the daily follow-up reminder.
import * as platform from './platform.js';
import { local } from './state.js';

export async function notificationsAllowed() {
  if (local.get('tv-notify') === 'off') return false;
  try {
    if ((await platform.notificationPermission()) === 'granted') return true;
    return (await platform.requestNotificationPermission()) === 'granted';
  } catch {
    return false;
  }
}

export async function notify(title, body, sound) {
  const withSound = sound && local.get('tv-notify-sound') !== 'off' ? sound : null;
  try {
    await platform.notify({ title, body, sound: withSound });
  } catch {
    /* a notification that cannot be shown is not worth an error */
  }
}

export const windowHasFocus = () => {
  try {
    return document.hasFocus();
  } catch {
    return false;
  }
};

export async function notifyNewMail(list) {
  if (!Array.isArray(list) || list.length === 0 || list.length > 20) return;
  if (windowHasFocus()) return;
  if (!(await notificationsAllowed())) return;
  if (list.length <= 3) {
    for (let i = 0; i < list.length; i++) {
      const m = list[i] || {};
      await notify(String(m.from ?? ''), m.subject ? String(m.subject) : '(tanpa subjek)', i === 0 ? 'Mail' : null);
    }
  } else {
    await notify('Tarvelo', `${list.length} email baru masuk`, 'Mail');
  }
}

function localDateText(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export async function remindFollowups(n) {
  if (!n) return;
  const today = localDateText();
  if (local.get('tv-fu-notified') === today) return;
  local.set('tv-fu-notified', today);
  if (await notificationsAllowed()) await notify('Tarvelo', `${n} prospek perlu di-follow-up hari ini`, 'Reminder');
}
