import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  create_bridge,
  error_text,
  kExpiredText,
  kHostCallTimedOut,
  kHostCallTimeoutMs,
  kNoShellChannel,
} from '../src/bridge.js';
import { flush } from './support/fakes.js';

function host_window() {
  const sent = [];
  const win = {
    Vessly: { invoke: (id, command, args) => sent.push({ id, command, args }) },
  };
  return { win, sent };
}

function shell_window(post) {
  const sent = [];
  const win = {
    webkit: {
      messageHandlers: {
        command: {
          postMessage: (text) => {
            sent.push(JSON.parse(text));
            return post(JSON.parse(text));
          },
        },
      },
    },
  };
  return { win, sent };
}

describe('host mode', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('is chosen when the host object is present and installs both callbacks', () => {
    const { win } = host_window();
    const bridge = create_bridge(win);
    expect(bridge.host_mode).toBe(true);
    expect(typeof win.__vesslyReply).toBe('function');
    expect(typeof win.__vesslyEvent).toBe('function');
    expect(create_bridge({}).host_mode).toBe(false);
  });

  it('numbers calls in the same millisecond with one prefix and a counter from 1', () => {
    vi.setSystemTime(new Date('2026-03-01T10:00:00Z'));
    const { win, sent } = host_window();
    const bridge = create_bridge(win);
    bridge.invoke_command('get_tasks');
    bridge.invoke_command('send_text', { text: '你好' });

    const prefix = `${Date.now().toString(36)}-`;
    expect(sent[0].id.startsWith(prefix)).toBe(true);
    expect(sent[0].id).toMatch(/^[0-9a-z]+-[0-9a-z]+:1$/);
    expect(sent[1].id).toBe(sent[0].id.replace(/:1$/, ':2'));
    expect(sent[0]).toMatchObject({ command: 'get_tasks', args: '{}' });
    expect(JSON.parse(sent[1].args)).toEqual({ text: '你好' });
  });

  it('resolves or rejects each call by its id, and ignores unknown or repeated replies', async () => {
    const { win, sent } = host_window();
    const bridge = create_bridge(win);
    const first = bridge.invoke_command('get_tasks');
    const second = bridge.invoke_command('logout');
    const outcomes = [];
    first.then((v) => outcomes.push(['first', 'ok', v]), (e) => outcomes.push(['first', 'err', e]));
    second.then((v) => outcomes.push(['second', 'ok', v]), (e) => outcomes.push(['second', 'err', e]));

    win.__vesslyReply('never-issued:7', 'x', null);
    win.__vesslyReply(sent[1].id, null, '请先登录');
    win.__vesslyReply(sent[0].id, [{ id: 't1' }], null);
    win.__vesslyReply(sent[0].id, 'late', null);
    await flush();

    expect(outcomes).toEqual([
      ['second', 'err', '请先登录'],
      ['first', 'ok', [{ id: 't1' }]],
    ]);
  });

  it('fails an unanswered call after 600 seconds and drops its late reply', async () => {
    const { win, sent } = host_window();
    const bridge = create_bridge(win);
    let outcome = null;
    bridge.invoke_command('send_clipboard').then(
      (v) => (outcome = ['ok', v]),
      (e) => (outcome = ['err', e]),
    );

    await vi.advanceTimersByTimeAsync(kHostCallTimeoutMs - 1);
    expect(outcome).toBe(null);
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toEqual(['err', kHostCallTimedOut]);
    expect(kHostCallTimedOut).toBe('操作超时，请检查发送状态后重试');

    win.__vesslyReply(sent[0].id, ['late'], null);
    await flush();
    expect(outcome).toEqual(['err', kHostCallTimedOut]);
  });

  it('answered calls leave no timer behind', async () => {
    const { win, sent } = host_window();
    const bridge = create_bridge(win);
    const call = bridge.invoke_command('get_notice');
    win.__vesslyReply(sent[0].id, null, null);
    await expect(call).resolves.toBe(null);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('rejects with its text when the host throws at once', async () => {
    const win = {
      Vessly: {
        invoke: () => {
          throw new Error('host gone');
        },
      },
    };
    const bridge = create_bridge(win);
    await expect(bridge.invoke_command('get_tasks')).rejects.toBe('host gone');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('delivers events to every listener of that name until it unsubscribes', async () => {
    const { win } = host_window();
    const bridge = create_bridge(win);
    const seen = [];
    const stop_a = await bridge.listen_event('notice', (e) => seen.push(['a', e]));
    await bridge.listen_event('notice', (e) => seen.push(['b', e]));

    win.__vesslyEvent('notice', {});
    win.__vesslyEvent('nobody-listens', { x: 1 });
    stop_a();
    win.__vesslyEvent('notice', { n: 2 });

    expect(seen).toEqual([
      ['a', { event: 'notice', payload: {} }],
      ['b', { event: 'notice', payload: {} }],
      ['b', { event: 'notice', payload: { n: 2 } }],
    ]);
  });

  it('sends server requests through api_request with a null body by default', () => {
    const { win, sent } = host_window();
    const bridge = create_bridge(win);
    bridge.call_api('GET', '/folders');
    bridge.call_api('PATCH', '/items/a1', { folder_id: null });
    expect(sent.map((s) => [s.command, JSON.parse(s.args)])).toEqual([
      ['api_request', { method: 'GET', path: '/folders', body: null }],
      ['api_request', { method: 'PATCH', path: '/items/a1', body: { folder_id: null } }],
    ]);
  });

  it('leaves file paths unchanged', () => {
    const { win } = host_window();
    expect(create_bridge(win).asset_url('/data/preview/1-a.png')).toBe('/data/preview/1-a.png');
  });
});

describe('shell mode', () => {
  it('posts the command and its arguments as JSON text and parses the JSON reply', async () => {
    const { win, sent } = shell_window(({ command }) =>
      Promise.resolve(JSON.stringify(command === 'get_tasks' ? [{ id: 't' }] : null)),
    );
    const bridge = create_bridge(win);
    expect(bridge.host_mode).toBe(false);
    await expect(bridge.invoke_command('get_tasks')).resolves.toEqual([{ id: 't' }]);
    await expect(bridge.invoke_command('settle_close', { preserve: true })).resolves.toBe(null);
    await expect(bridge.call_api('GET', '/folders')).resolves.toBe(null);
    expect(sent).toEqual([
      { command: 'get_tasks', args: {} },
      { command: 'settle_close', args: { preserve: true } },
      { command: 'api_request', args: { method: 'GET', path: '/folders', body: null } },
    ]);
  });

  it('rejects with the plain error text however the webview wraps it', async () => {
    const cases = [new Error('请先登录'), '登录方式无效'];
    for (const failure of cases) {
      const { win } = shell_window(() => Promise.reject(failure));
      const result = create_bridge(win).invoke_command('connect', {});
      await expect(result).rejects.toBe(typeof failure === 'string' ? failure : failure.message);
    }
  });

  it('rejects when the program installed no command channel', async () => {
    await expect(create_bridge({}).invoke_command('initialize')).rejects.toBe(kNoShellChannel);
  });

  it('hands events from the program to the listeners of their name', async () => {
    const { win } = shell_window(() => Promise.resolve('null'));
    const bridge = create_bridge(win);
    const seen = [];
    const stop = await bridge.listen_event('content-changed', (e) => seen.push(e));
    win.__shellEvent('content-changed', { item_id: 'i1' });
    win.__shellEvent('notice', {});
    stop();
    win.__shellEvent('content-changed', {});
    expect(seen).toEqual([{ event: 'content-changed', payload: { item_id: 'i1' } }]);
  });

  it('turns a file path into a URL of the asset scheme', () => {
    const bridge = create_bridge({});
    expect(bridge.asset_url('/home/u/.cache/app.vessly.client/preview/17-a b.png')).toBe(
      'asset://localhost/%2Fhome%2Fu%2F.cache%2Fapp.vessly.client%2Fpreview%2F17-a%20b.png',
    );
  });
});

describe('error_text', () => {
  it.each([
    ['EXPIRED', kExpiredText],
    ['store: EXPIRED', kExpiredText],
    ['(EXPIRED)', kExpiredText],
    ['上传失败：EXPIRED', kExpiredText],
    ['NOT_EXPIRED', 'NOT_EXPIRED'],
    ['EXPIRED_AT', 'EXPIRED_AT'],
    ['EXPIRED2', 'EXPIRED2'],
    ['UNEXPIRED', 'UNEXPIRED'],
    ['expired', 'expired'],
    ['网络不可用，恢复后自动重试', '网络不可用，恢复后自动重试'],
  ])('%s is shown as %s', (input, shown) => {
    expect(error_text(input)).toBe(shown);
  });

  it('uses the message of an Error and the string form of anything else', () => {
    expect(error_text(new Error('内容不存在'))).toBe('内容不存在');
    expect(error_text(new Error('EXPIRED'))).toBe(kExpiredText);
    expect(error_text(404)).toBe('404');
  });
});
