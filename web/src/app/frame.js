// The state and rules of the application frame: session, page, banner and
// toast, the account epoch and the local generation, the native events of
// the session and the two timers. `AppShell` renders it; the pages read it.
//
// The account epoch grows at every reset and when the frame stops. Every
// asynchronous step notes it when it starts and drops its result when it has
// changed, so nothing of one account ever lands under another.

import { error_message, error_text } from '../bridge.js';
import { is_item_visible, is_temporary } from './items.js';
import {
  clear_page_lists,
  empty_lists,
  find_shown_card,
  invalidate_server_requests,
  kClockBackSeconds,
  put_first,
  recompute_items,
  refresh_all,
  refresh_local,
} from './lists.js';
import { empty_compose, has_unsaved_input, load_drafts } from './compose.js';
import { close_deletion, empty_deletion } from './deletion.js';

export const kSessionExpired = '登录已失效，请重新登录';
export const kToastMs = 3500;
export const kClockMs = 1000;
export const kLocalRefreshMs = 3000;

export const kSessionEvents = ['session-expired', 'prepare-close', 'notice', 'content-changed'];

/** The pages that are not a folder's id. */
export const kPages = ['inbox', 'devices', 'folders', 'shares', 'trash', 'settings'];

const kTitles = {
  inbox: '收件箱',
  devices: '设备',
  folders: '文件夹',
  shares: '我的分享',
  trash: '回收站',
  settings: '设置',
};

export function is_folder_page(page) {
  return !kPages.includes(page);
}

/** The top bar's title for a page. */
export function page_title(page, folders) {
  if (kTitles[page]) return kTitles[page];
  const folder = folders.find((entry) => entry.id === page);
  return folder && folder.name ? folder.name : '文件夹';
}

/**
 * @typedef {{id: string, username: string, admin: boolean, enabled: boolean}} UserAccount
 * @typedef {{server: string, user: UserAccount, remembered?: boolean, warning?: string|null}} SessionInfo
 */

function default_env() {
  const has_window = typeof window !== 'undefined';
  let storage = null;
  try {
    storage = has_window ? window.localStorage : null;
  } catch {
    storage = null;
  }
  return {
    storage,
    document: typeof document === 'undefined' ? null : document,
    window: has_window ? window : null,
    prompt: has_window && typeof window.prompt === 'function' ? (message, value) => window.prompt(message, value) : null,
    now_seconds: () => Math.floor(Date.now() / 1000),
    after_draw: (fn) =>
      has_window && typeof window.requestAnimationFrame === 'function'
        ? window.requestAnimationFrame(() => fn())
        : setTimeout(fn, 0),
  };
}

function initial_state(now) {
  return {
    loading: true,
    /** @type {SessionInfo|null} */
    session: null,
    page: 'inbox',
    query: '',
    toast: '',
    banner: '',
    now,
    lists: empty_lists(),
    compose: empty_compose(),
    deletion: empty_deletion(),
    preview: null,
    share: { dialog: null, link: '' },
    folder_form: { name: '', open: false },
  };
}

export class Frame {
  /**
   * @param {import('../bridge.js').Bridge} bridge
   * @param {Partial<ReturnType<typeof default_env>>} [env]
   */
  constructor(bridge, env = {}) {
    this.bridge = bridge;
    this.env = { ...default_env(), ...env };
    this.epoch = 0;
    this.local_generation = 0;
    this.state = initial_state(this.env.now_seconds());
    this.stopped = false;
    this.listeners = new Set();
    this.unsubscribers = [];
    this.timers = [];
  }

  // ---- state ---------------------------------------------------------------

  /** Subscribes to state changes; returns the unsubscribe function. */
  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  set(patch) {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn(this.state);
  }

  set_lists(patch) {
    this.set({ lists: { ...this.state.lists, ...patch } });
  }

  set_now() {
    this.set({ now: this.env.now_seconds() });
  }

  grow_local_generation() {
    this.local_generation += 1;
  }

  /** The account across sign-ins: server and user id. */
  get account_key() {
    const session = this.state.session;
    return session ? `${session.server}:${session.user.id}` : '';
  }

  /** The account in this sign-in only. */
  get epoch_key() {
    return this.state.session ? `${this.account_key}:${this.epoch}` : '';
  }

  // ---- lifecycle -----------------------------------------------------------

  /** Mount: subscribe, restore the session, fetch a waiting notice; start the timers. */
  async start() {
    const epoch = this.epoch;
    this.timers.push(setInterval(() => this.clock_tick(), kClockMs));
    this.timers.push(setInterval(() => this.local_refresh_tick(), kLocalRefreshMs));
    try {
      for (const name of kSessionEvents) {
        const unsubscribe = await this.bridge.listen_event(name, (event) => this.on_event(event));
        if (this.stopped) {
          unsubscribe();
          return;
        }
        this.unsubscribers.push(unsubscribe);
      }

      const session = await this.bridge.invoke_command('initialize');
      if (this.epoch !== epoch) return;
      if (session) {
        this.set({ session });
        load_drafts(this);
        await refresh_all(this);
        this.start_pending_item();
      }

      const notice = await this.bridge.invoke_command('get_notice');
      if (notice && this.epoch === epoch) this.set({ banner: error_text(notice) });
    } catch (error) {
      if (this.epoch === epoch) this.set({ banner: error_message(error) });
    } finally {
      if (!this.stopped) this.set({ loading: false });
    }
  }

  /** Unmount: the epoch grows, the timers stop, the subscriptions end. */
  stop() {
    if (this.stopped) return;
    this.stopped = true;
    this.epoch += 1;
    for (const timer of this.timers) clearInterval(timer);
    this.timers = [];
    for (const unsubscribe of this.unsubscribers) unsubscribe();
    this.unsubscribers = [];
    this.listeners.clear();
  }

  // ---- session -------------------------------------------------------------

  /** After `initialize` or a successful `connect`. */
  async open_session(session) {
    this.reset_account_state();
    const epoch = this.epoch;
    this.set({ session });
    load_drafts(this);
    await refresh_all(this);
    if (this.epoch !== epoch) return;
    this.start_pending_item();
    if (session.warning) this.show_toast(session.warning);
  }

  /** Forgets everything of the current account. */
  reset_account_state() {
    close_deletion(this);
    this.epoch += 1;
    invalidate_server_requests(this);
    this.set({
      session: null,
      lists: empty_lists(),
      preview: null,
      share: { dialog: null, link: '' },
      folder_form: { name: '', open: false },
      compose: empty_compose(),
      page: 'inbox',
      query: '',
      banner: '',
      toast: '',
      now: this.env.now_seconds(),
    });
    this.grow_local_generation();
  }

  /** The settings page's sign-out. */
  sign_out() {
    return this.run_action(async () => {
      await this.bridge.invoke_command('logout');
      this.reset_account_state();
    });
  }

  // ---- feedback ------------------------------------------------------------

  show_toast(text) {
    const epoch = this.epoch;
    this.set({ toast: text });
    setTimeout(() => {
      if (this.epoch === epoch && this.state.toast === text) this.set({ toast: '' });
    }, kToastMs);
  }

  /**
   * Wraps a user action: clears the banner, shows the confirmation on
   * success and the failure in the banner, both only for the same account.
   * @template T
   * @param {() => Promise<T>} action
   * @param {string | ((result: T) => string | null | undefined)} [confirmation]
   * @returns {Promise<T | undefined>}
   */
  async run_action(action, confirmation) {
    const epoch = this.epoch;
    this.set({ banner: '' });
    try {
      const result = await action();
      const text = typeof confirmation === 'function' ? confirmation(result) : confirmation;
      if (this.epoch === epoch && text) this.show_toast(text);
      return result;
    } catch (error) {
      if (this.epoch === epoch) this.set({ banner: error_text(error) });
      return undefined;
    }
  }

  // ---- navigation ----------------------------------------------------------

  go(page) {
    if (page === this.state.page && this.state.query === '') {
      return refresh_all(this);
    }
    clear_page_lists(this);
    this.set({ page, query: '' });
    return refresh_all(this);
  }

  set_query(query) {
    this.set({ query });
  }

  // ---- the item a notification asked for -----------------------------------

  start_pending_item() {
    const epoch = this.epoch;
    this.show_pending_item().catch((error) => {
      if (this.epoch === epoch && this.state.session) this.set({ banner: error_text(error) });
    });
  }

  /** @returns {Promise<boolean>} whether a card was found or added */
  async show_pending_item() {
    const epoch = this.epoch;
    const item = await this.bridge.invoke_command('take_pending_item');
    if (this.epoch !== epoch || !this.state.session || item === null || item === undefined) {
      return false;
    }
    this.set({ page: item.folder_id || 'inbox', query: '' });
    await refresh_all(this);
    if (this.epoch !== epoch) return false;

    let card = find_shown_card(this, item);
    if (!card && is_item_visible(item, this.state.now)) {
      put_first(this, item);
      card = item;
    }
    if (!card) return false;
    // The card found may be the saved copy of the same transfer, under its own id.
    const target = `item-${card.id}`;
    this.env.after_draw(() => {
      const element = this.env.document && this.env.document.getElementById(target);
      if (element && typeof element.scrollIntoView === 'function') {
        element.scrollIntoView({ block: 'center' });
      }
    });
    return true;
  }

  // ---- native events -------------------------------------------------------

  on_event({ event, payload }) {
    switch (event) {
      case 'session-expired':
        this.reset_account_state();
        this.set({ banner: kSessionExpired });
        break;
      case 'prepare-close':
        this.bridge
          .invoke_command('settle_close', { preserve: has_unsaved_input(this.state) })
          .catch(() => {});
        break;
      case 'notice':
        this.fetch_notice();
        break;
      case 'content-changed':
        this.on_content_changed(payload);
        break;
      default:
        break;
    }
  }

  async fetch_notice() {
    const epoch = this.epoch;
    try {
      const notice = await this.bridge.invoke_command('get_notice');
      if (notice && this.epoch === epoch) this.set({ banner: error_text(notice) });
    } catch (error) {
      if (this.epoch === epoch) this.set({ banner: error_text(error) });
    }
  }

  async on_content_changed(payload) {
    if (!this.state.session) return;
    const epoch = this.epoch;
    this.grow_local_generation();
    try {
      const item_id = payload && typeof payload === 'object' ? payload.item_id : undefined;
      if (item_id !== undefined && item_id !== null && (await this.show_pending_item())) return;
      if (this.epoch !== epoch) return;
      await refresh_all(this);
    } catch (error) {
      if (this.epoch === epoch) this.set({ banner: error_message(error) });
    }
  }

  // ---- timers --------------------------------------------------------------

  clock_tick() {
    const previous = this.state.now;
    const now = this.env.now_seconds();
    this.set({ now });
    if (!this.state.session) return;
    const went_back = now < previous - kClockBackSeconds;
    const expired = this.state.lists.shown.some(
      (item) =>
        is_temporary(item) &&
        item.save_state !== 'pending' &&
        item.expires_at > previous &&
        item.expires_at <= now,
    );
    if (went_back || expired) recompute_items(this);
  }

  local_refresh_tick() {
    if (!this.state.session) return;
    if (this.env.document && this.env.document.hidden) return;
    // A failed call keeps the previous rows; the next tick tries again.
    refresh_local(this).catch(() => {});
  }
}
