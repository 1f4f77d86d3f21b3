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
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

function host_window() {
  const sent = [];
  const win = {
    Vessly: { invoke: (id, command, args) => sent.push({ id, command, args }) },
  };
  return { win, sent };
}

// The page-side script that the desktop program injects, taken from its source
// so that these tests follow the program's own bridge.
const kProgramBridgeSource = join(
  dirname(fileURLToPath(import.meta.url)),
  '../../src/platform/linux/web_view_host.cpp',
);

function program_bridge_script() {
  const source = readFileSync(kProgramBridgeSource, 'utf8');
  const match = source.match(/kBridgeScript = R"JS\(([\s\S]*?)\)JS"/);
  if (!match) throw new Error(`no bridge script in ${kProgramBridgeSource}`);
  return match[1];
}

// A window as the program's webview prepares it: the program's script runs
// against a message handler whose replies `answer` gives as the program does,
// {"ok": value} or {"error": text}. `deliver` plays the program's event calls.
function shell_window(answer) {
  const sent = [];
  const win = {
    webkit: {
      messageHandlers: {
        nativeBridge: {
          postMessage: async (text) => {
            const message = JSON.parse(text);
            sent.push(message);
            return JSON.stringify(await answer(message));
          },
        },
      },
    },
  };
  new Function('window', program_bridge_script())(win);
  const deliver = (event, payload) => win.__nativeBridgeDeliver(event, payload);
  return { win, sent, deliver };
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
  it('sends the command and its arguments through the native bridge and resolves with the result', async () => {
    const { win, sent } = shell_window(({ command }) => ({
      ok: command === 'get_tasks' ? [{ id: 't' }] : null,
    }));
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

  it('rejects with the command\'s plain error text', async () => {
    const { win } = shell_window(() => ({ error: '请先登录' }));
    await expect(create_bridge(win).invoke_command('connect', {})).rejects.toBe('请先登录');
  });

  it('rejects with plain text when the webview itself fails the call', async () => {
    const win = {
      __nativeBridge: {
        invoke: () => Promise.reject(new Error('web view closed')),
        listen: async () => () => {},
        assetUrl: (path) => path,
      },
    };
    await expect(create_bridge(win).invoke_command('get_tasks')).rejects.toBe('web view closed');
  });

  it('rejects calls and subscriptions when the program installed no bridge', async () => {
    const bridge = create_bridge({});
    await expect(bridge.invoke_command('initialize')).rejects.toBe(kNoShellChannel);
    await expect(bridge.listen_event('notice', () => {})).rejects.toBe(kNoShellChannel);
  });

  it('hands events from the program to their listeners until each unsubscribes', async () => {
    const { win, deliver } = shell_window(() => ({ ok: null }));
    const bridge = create_bridge(win);
    const seen = [];
    const stop = await bridge.listen_event('content-changed', (e) => seen.push(['a', e]));
    await bridge.listen_event('content-changed', (e) => seen.push(['b', e]));
    deliver('content-changed', { item_id: 'i1' });
    deliver('notice', {});
    stop();
    deliver('content-changed', {});
    expect(seen).toEqual([
      ['a', { event: 'content-changed', payload: { item_id: 'i1' } }],
      ['b', { event: 'content-changed', payload: { item_id: 'i1' } }],
      ['b', { event: 'content-changed', payload: {} }],
    ]);
  });

  it('turns a file path into a URL of the preview scheme, each segment encoded', () => {
    const path = '/home/u/.cache/app.vessly.client/preview/17-a b#1.png';
    const expected = 'preview://localhost/home/u/.cache/app.vessly.client/preview/17-a%20b%231.png';
    const { win } = shell_window(() => ({ ok: null }));
    expect(create_bridge(win).asset_url(path)).toBe(expected);
    // The same URL where the program's object is missing (a page opened elsewhere).
    expect(create_bridge({}).asset_url(path)).toBe(expected);
  });

  it('reads a video whole through the preview scheme and plays it from memory', async () => {
    const fetched = [];
    vi.stubGlobal('fetch', async (url) => {
      fetched.push(url);
      return url.endsWith('gone.webm')
        ? new Response('preview file refused', { status: 403 })
        : new Response(new Blob(['webm bytes'], { type: 'video/webm' }));
    });
    const revoked = [];
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => revoked.push(url));
    const { win } = shell_window(() => ({ ok: null }));
    const bridge = create_bridge(win);
    const media = await bridge.media_url('/cache/preview/9-clip.webm');
    expect(fetched).toEqual(['preview://localhost/cache/preview/9-clip.webm']);
    expect(media.url).toMatch(/^blob:/);
    media.release();
    expect(revoked).toEqual([media.url]);
    await expect(bridge.media_url('/cache/preview/gone.webm')).rejects.toThrow('403 preview file refused');
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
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
    // Letters of any script join a word, not only ASCII ones.
    ['临时EXPIRED', '临时EXPIRED'],
    ['EXPIRED临时', 'EXPIRED临时'],
    ['déjàEXPIRED', 'déjàEXPIRED'],
    ['٣EXPIRED', '٣EXPIRED'],
    ['临时 EXPIRED', kExpiredText],
    ['（EXPIRED）', kExpiredText],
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
