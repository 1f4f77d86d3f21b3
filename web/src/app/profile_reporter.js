// Keeps this device's entry on the account server up to date: a report at
// once, every 30 seconds, when the page's visibility changes and when the
// window gains focus. One report runs at a time and at most one waits; a
// newer trigger takes the waiting one's place. Failures wait for the next
// trigger.

import { path_segment } from './lists.js';

export const kReportIntervalMs = 30000;

const kProfileKeys = ['default_name', 'platform', 'os_version', 'app_version', 'addresses'];

/** The profile body of a `DeviceInfo`. */
export function profile_of(info) {
  const body = {};
  for (const key of kProfileKeys) body[key] = info[key] === undefined ? null : info[key];
  if (!Array.isArray(body.addresses)) body.addresses = [];
  return body;
}

export class ProfileReporter {
  /**
   * @param {{
   *   bridge: import('../bridge.js').Bridge,
   *   document?: {hidden?: boolean, addEventListener?: Function, removeEventListener?: Function} | null,
   *   window?: {addEventListener?: Function, removeEventListener?: Function} | null,
   *   interval_ms?: number,
   * }} options
   */
  constructor({ bridge, document = null, window = null, interval_ms = kReportIntervalMs }) {
    this.bridge = bridge;
    this.document = document;
    this.window = window;
    this.interval_ms = interval_ms;
    this.running = null;
    this.queued = false;
    this.stopped = true;
    this.timer = null;
    this.trigger = () => this.report();
  }

  hidden() {
    return Boolean(this.document && this.document.hidden);
  }

  start() {
    if (!this.stopped) return;
    this.stopped = false;
    this.timer = setInterval(this.trigger, this.interval_ms);
    if (this.document && typeof this.document.addEventListener === 'function') {
      this.document.addEventListener('visibilitychange', this.trigger);
    }
    if (this.window && typeof this.window.addEventListener === 'function') {
      this.window.addEventListener('focus', this.trigger);
    }
    this.report();
  }

  /** The account is gone: nothing more is reported, a waiting report is dropped. */
  stop() {
    if (this.stopped) return;
    this.stopped = true;
    this.queued = false;
    clearInterval(this.timer);
    this.timer = null;
    if (this.document && typeof this.document.removeEventListener === 'function') {
      this.document.removeEventListener('visibilitychange', this.trigger);
    }
    if (this.window && typeof this.window.removeEventListener === 'function') {
      this.window.removeEventListener('focus', this.trigger);
    }
  }

  /** One trigger: runs now, or waits behind the running report. */
  report() {
    if (this.stopped || this.hidden()) return this.running || Promise.resolve();
    if (this.running) {
      this.queued = true;
      return this.running;
    }
    const run = this.send().finally(() => {
      this.running = null;
      if (this.queued) {
        this.queued = false;
        this.report();
      }
    });
    this.running = run;
    return run;
  }

  async send() {
    try {
      const info = await this.bridge.invoke_command('get_device_info');
      if (this.stopped || this.hidden()) return;
      if (!info || typeof info.device_id !== 'string' || info.device_id === '') return;
      await this.bridge.call_api('PUT', `/devices/${path_segment(info.device_id)}/profile`, profile_of(info));
    } catch {
      // The next trigger tries again.
    }
  }
}
