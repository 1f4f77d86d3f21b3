import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Frame, kSessionExpired } from '../src/app/frame.js';
import { kExpiredText } from '../src/bridge.js';
import { deferred, fake_bridge, fake_env, flush, kSession, memory_storage } from './support/fakes.js';

function temp_item(id, overrides = {}) {
  return {
    id,
    kind: 'text',
    title: id,
    text: id,
    transfer_id: `tr-${id}`,
    created_at: 1_699_999_000,
    expires_at: 1_700_000_600,
    save_state: null,
    local: true,
    ...overrides,
  };
}

async function started(handlers = {}, env_options = {}) {
  const bridge = fake_bridge(handlers);
  const env = fake_env(env_options);
  const frame = new Frame(bridge, env);
  const done = frame.start();
  await flush();
  return { bridge, env, frame, done };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('start', () => {
  it('subscribes to the four session events in order, then restores the session and its lists', async () => {
    const items = [temp_item('a')];
    const tasks = [{ id: 't1', state: 'pending', title: 'x', error: null }];
    const { bridge, frame, done } = await started({
      initialize: () => kSession,
      temporary_items: () => items,
      get_tasks: () => tasks,
    });
    await done;

    expect(bridge.subscriptions).toEqual(['session-expired', 'prepare-close', 'notice', 'content-changed']);
    expect(bridge.commands()).toEqual([
      'initialize',
      'temporary_items',
      'get_tasks',
      'take_pending_item',
      'get_notice',
    ]);
    expect(frame.state).toMatchObject({ loading: false, session: kSession, page: 'inbox', banner: '' });
    expect(frame.state.lists.local_items).toEqual(items);
    expect(frame.state.lists.tasks).toEqual(tasks);
    expect(frame.state.lists.shown.map((i) => i.id)).toEqual(['a']);
  });

  it('shows a waiting notice in the banner, with the expiry code explained', async () => {
    const { frame, done } = await started({ get_notice: () => 'EXPIRED' });
    await done;
    expect(frame.state).toMatchObject({ loading: false, session: null, banner: kExpiredText });
  });

  it('leaves the sign-in screen with the error when initialize fails', async () => {
    const { frame, done } = await started({
      initialize: () => {
        throw '登录已失效，请重新登录';
      },
    });
    await done;
    expect(frame.state).toMatchObject({ loading: false, session: null, banner: '登录已失效，请重新登录' });
  });

  it('drops a session restored after the frame was removed', async () => {
    const init = deferred();
    const { bridge, frame, done } = await started({ initialize: () => init.promise });
    frame.stop();
    init.resolve(kSession);
    await done;
    expect(frame.state.session).toBe(null);
    expect(bridge.commands()).toEqual(['initialize']);
    expect(bridge.listener_count('notice')).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a failing pending item sets the banner while still signed in', async () => {
    const { frame, done } = await started({
      initialize: () => kSession,
      take_pending_item: () => {
        throw '通知状态不可用';
      },
    });
    await done;
    await flush();
    expect(frame.state.banner).toBe('通知状态不可用');
  });
});

describe('account epoch', () => {
  it('ignores a list reply that arrives after sign-out', async () => {
    const { bridge, frame, done } = await started({ initialize: () => kSession });
    await done;

    const late = deferred();
    bridge.handlers.temporary_items = () => late.promise;
    frame.grow_local_generation();
    const refresh = frame.go('inbox');
    await flush();

    await frame.sign_out();
    expect(bridge.commands()).toContain('logout');
    expect(frame.state.session).toBe(null);

    late.resolve([temp_item('old')]);
    await refresh;
    await flush();
    expect(frame.state.lists.local_items).toEqual([]);
    expect(frame.state.lists.shown).toEqual([]);
  });

  it('keeps a result of the old account out of a new sign-in', async () => {
    const { bridge, frame, done } = await started({ initialize: () => kSession });
    await done;

    const late = deferred();
    bridge.handlers.temporary_items = () => late.promise;
    const old_refresh = frame.go('inbox');
    await flush();

    bridge.handlers.temporary_items = () => [temp_item('new')];
    const other = { ...kSession, user: { ...kSession.user, id: 'u2', username: 'lan' } };
    await frame.open_session(other);
    late.resolve([temp_item('old')]);
    await old_refresh;
    await flush();

    expect(frame.state.session).toBe(other);
    expect(frame.state.lists.local_items.map((i) => i.id)).toEqual(['new']);
  });

  it('reports a failed action in the banner only while the account is the same', async () => {
    const { frame, done } = await started({ initialize: () => kSession });
    await done;

    await frame.run_action(() => Promise.reject('EXPIRED'));
    expect(frame.state.banner).toBe(kExpiredText);

    await frame.run_action(() => Promise.resolve(1), '已复制');
    expect(frame.state).toMatchObject({ banner: '', toast: '已复制' });

    const slow = deferred();
    const action = frame.run_action(() => slow.promise, '已复制');
    frame.reset_account_state();
    slow.reject('发送失败，请检查服务器状态');
    await action;
    expect(frame.state).toMatchObject({ banner: '', toast: '' });
  });

  it('gives the account keys of the signed-in user', async () => {
    const { frame, done } = await started({ initialize: () => kSession });
    await done;
    expect(frame.account_key).toBe('https://inbox.example.com:u1');
    expect(frame.epoch_key).toBe(`https://inbox.example.com:u1:${frame.epoch}`);
    const before = frame.epoch_key;
    await frame.open_session(kSession);
    expect(frame.epoch_key).not.toBe(before);
  });
});

describe('native events', () => {
  it('session-expired forgets the account and shows the sign-in banner', async () => {
    const { bridge, frame, done } = await started({ initialize: () => kSession });
    await done;
    frame.set({ page: 'settings', query: 'x' });
    const epoch = frame.epoch;

    bridge.emit('session-expired', { message: '登录已失效，请重新登录' });
    expect(frame.state).toMatchObject({ session: null, page: 'inbox', query: '', banner: kSessionExpired });
    expect(frame.epoch).toBe(epoch + 1);
  });

  it('prepare-close keeps the window only while there is unsaved input', async () => {
    const storage = memory_storage({
      'draft:https://inbox.example.com:u1': JSON.stringify({ compose: '写了一半', editing: null }),
    });
    const { bridge, frame, done } = await started({ initialize: () => kSession }, { storage });
    await done;
    expect(frame.state.compose).toMatchObject({ text: '写了一半', open: true });

    bridge.emit('prepare-close', {});
    frame.reset_account_state();
    bridge.emit('prepare-close', {});
    await flush();

    const settles = bridge.calls.filter((c) => c.command === 'settle_close').map((c) => c.args);
    expect(settles).toEqual([{ preserve: true }, { preserve: false }]);
  });

  it('prepare-close ignores a failing answer', async () => {
    const { bridge, frame, done } = await started({
      settle_close: () => {
        throw 'window gone';
      },
    });
    await done;
    bridge.emit('prepare-close', {});
    await flush();
    expect(frame.state.banner).toBe('');
  });

  it('notice fetches the text and shows it, unless the account changed meanwhile', async () => {
    const { bridge, frame, done } = await started({ initialize: () => kSession });
    await done;

    bridge.handlers.get_notice = () => '剪贴板为空或不支持此内容';
    bridge.emit('notice', {});
    await flush();
    expect(frame.state.banner).toBe('剪贴板为空或不支持此内容');

    const slow = deferred();
    bridge.handlers.get_notice = () => slow.promise;
    bridge.emit('notice', {});
    frame.reset_account_state();
    slow.resolve('请先登录');
    await flush();
    expect(frame.state.banner).toBe('');
  });

  it('content-changed without an item reloads the lists, and is ignored while signed out', async () => {
    const { bridge, frame, done } = await started({ initialize: () => kSession });
    await done;
    bridge.calls.length = 0;
    bridge.handlers.temporary_items = () => [temp_item('b')];

    bridge.emit('content-changed', {});
    await flush();
    expect(bridge.commands()).toEqual(['temporary_items', 'get_tasks']);
    expect(frame.state.lists.shown.map((i) => i.id)).toEqual(['b']);

    frame.reset_account_state();
    bridge.calls.length = 0;
    bridge.emit('content-changed', {});
    await flush();
    expect(bridge.calls).toEqual([]);
  });

  it('content-changed with an item switches to its folder and scrolls its card into view', async () => {
    const item = temp_item('c1', { folder_id: 'f9', expires_at: null });
    const { bridge, env, frame, done } = await started({ initialize: () => kSession });
    await done;
    frame.set({ query: 'old search' });
    bridge.handlers.take_pending_item = () => item;
    bridge.calls.length = 0;

    bridge.emit('content-changed', { item_id: 'c1' });
    await flush();

    expect(frame.state.page).toBe('f9');
    expect(frame.state.query).toBe('');
    expect(frame.state.lists.shown[0]).toBe(item);
    expect(env.scrolled).toEqual([{ id: 'item-c1', options: { block: 'center' } }]);
    // The item was found: no second reload after the one that showed it.
    expect(bridge.commands()).toEqual(['take_pending_item', 'temporary_items', 'get_tasks']);
  });

  it('content-changed with an item that cannot be taken any more reloads the lists', async () => {
    const { bridge, frame, done } = await started({ initialize: () => kSession });
    await done;
    bridge.calls.length = 0;
    bridge.emit('content-changed', { item_id: 'gone' });
    await flush();
    expect(bridge.commands()).toEqual(['take_pending_item', 'temporary_items', 'get_tasks']);
    expect(frame.state.page).toBe('inbox');
  });

  it('stops listening when the frame is removed', async () => {
    const { bridge, frame, done } = await started();
    await done;
    expect(bridge.listener_count('session-expired')).toBe(1);
    frame.stop();
    for (const name of ['session-expired', 'prepare-close', 'notice', 'content-changed']) {
      expect(bridge.listener_count(name)).toBe(0);
    }
  });
});

describe('sign-in', () => {
  it('a session with a warning shows it as a toast for 3.5 seconds', async () => {
    const { frame, done } = await started();
    await done;
    await frame.open_session({ ...kSession, warning: '无法保存登录状态' });
    expect(frame.state.toast).toBe('无法保存登录状态');
    await vi.advanceTimersByTimeAsync(3499);
    expect(frame.state.toast).toBe('无法保存登录状态');
    await vi.advanceTimersByTimeAsync(1);
    expect(frame.state.toast).toBe('');
  });

  it('a newer toast is not cut short by the timer of an older one', async () => {
    const { frame, done } = await started();
    await done;
    frame.show_toast('已复制');
    await vi.advanceTimersByTimeAsync(2000);
    frame.show_toast('已加入发送队列');
    await vi.advanceTimersByTimeAsync(1500);
    expect(frame.state.toast).toBe('已加入发送队列');
    await vi.advanceTimersByTimeAsync(2000);
    expect(frame.state.toast).toBe('');
  });

  it('sign-out forgets the session after logout answers, and keeps it when logout fails', async () => {
    const { bridge, frame, done } = await started({ initialize: () => kSession });
    await done;
    bridge.handlers.logout = () => {
      throw '网络不可用，恢复后自动重试';
    };
    await frame.sign_out();
    expect(frame.state.session).toBe(kSession);
    expect(frame.state.banner).toBe('网络不可用，恢复后自动重试');

    bridge.handlers.logout = () => null;
    await frame.sign_out();
    expect(frame.state).toMatchObject({ session: null, banner: '' });
  });
});

describe('timers', () => {
  it('refreshes the local lists every 3 seconds while signed in and visible', async () => {
    const { bridge, env, frame, done } = await started({ initialize: () => kSession });
    await done;
    const count = () => bridge.calls.filter((c) => c.command === 'temporary_items').length;
    const base = count();

    await vi.advanceTimersByTimeAsync(3000);
    expect(count()).toBe(base + 1);

    env.document.hidden = true;
    await vi.advanceTimersByTimeAsync(6000);
    expect(count()).toBe(base + 1);

    env.document.hidden = false;
    frame.reset_account_state();
    await vi.advanceTimersByTimeAsync(6000);
    expect(count()).toBe(base + 1);
  });

  it('one local refresh at a time, rerun when local content changed meanwhile', async () => {
    const { bridge, frame, done } = await started({ initialize: () => kSession });
    await done;
    const first = deferred();
    let calls = 0;
    bridge.handlers.temporary_items = () => {
      calls += 1;
      return calls === 1 ? first.promise : [temp_item('fresh')];
    };

    const a = frame.go('inbox');
    const b = frame.go('inbox');
    frame.grow_local_generation();
    first.resolve([temp_item('stale')]);
    await Promise.all([a, b]);

    expect(calls).toBe(2);
    expect(frame.state.lists.local_items.map((i) => i.id)).toEqual(['fresh']);
  });

  it('the clock hides a temporary item within a second of its expiry, unless it is being saved', async () => {
    const expires = 1_700_000_002;
    const items = [
      temp_item('leaving', { expires_at: expires }),
      temp_item('saving', { expires_at: expires, save_state: 'pending' }),
    ];
    const { env, frame, done } = await started({
      initialize: () => kSession,
      temporary_items: () => items,
    });
    await done;
    expect(frame.state.lists.shown.map((i) => i.id).sort()).toEqual(['leaving', 'saving']);

    env.clock = expires;
    await vi.advanceTimersByTimeAsync(1000);
    expect(frame.state.now).toBe(expires);
    expect(frame.state.lists.shown.map((i) => i.id)).toEqual(['saving']);
  });

  it('the clock recomputes the list when the computer clock goes back by more than 5 seconds', async () => {
    const { env, frame, done } = await started({ initialize: () => kSession });
    await done;
    const spy = vi.spyOn(frame, 'set_lists');

    env.clock -= 5;
    await vi.advanceTimersByTimeAsync(1000);
    expect(spy).not.toHaveBeenCalled();

    env.clock -= 6;
    await vi.advanceTimersByTimeAsync(1000);
    expect(spy).toHaveBeenCalledWith(expect.objectContaining({ shown: expect.any(Array) }));
  });
});

describe('navigation', () => {
  it('the same page with no search only refreshes; another page starts from empty lists', async () => {
    const { bridge, frame, done } = await started({
      initialize: () => kSession,
      temporary_items: () => [temp_item('a')],
    });
    await done;
    frame.set_lists({ server_items: [temp_item('s', { expires_at: null })], cursor: 'c2' });
    // The first page again, while the server's answer is on its way: nothing emptied.
    const first_page = deferred();
    bridge.routes['GET /items'] = () => first_page.promise;
    const same = frame.go('inbox');
    expect(frame.state.lists).toMatchObject({ cursor: 'c2', loading: true });
    expect(frame.state.lists.server_items.map((i) => i.id)).toEqual(['s']);
    first_page.resolve({ items: [temp_item('s', { expires_at: null })], next_cursor: 'c2' });
    await same;
    expect(bridge.api_calls()).toContain('GET /items?inbox=true');

    const pending = deferred();
    bridge.handlers.temporary_items = () => pending.promise;
    bridge.routes['GET /items'] = { items: [], next_cursor: null };
    const going = frame.go('trash');
    expect(frame.state).toMatchObject({ page: 'trash', query: '' });
    expect(frame.state.lists).toMatchObject({ server_items: [], shown: [], cursor: null });
    expect(bridge.api_calls()).toContain('GET /items?trash=true');
    pending.resolve([temp_item('a')]);
    await going;
    // The trash shows server items only.
    expect(frame.state.lists.shown).toEqual([]);
  });
});
