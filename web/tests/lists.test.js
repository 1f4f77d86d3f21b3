import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Frame } from '../src/app/frame.js';
import { expiry_countdown, is_item_visible, merge_items, preview_kind } from '../src/app/items.js';
import {
  download_item,
  download_message,
  list_query,
  outbox_rows,
  refresh_all,
  refresh_server,
  save_item,
  task_line,
} from '../src/app/lists.js';
import { kExpiredText } from '../src/bridge.js';
import { deferred, fake_bridge, fake_env, flush, kSession } from './support/fakes.js';
import { kNow, item, temp } from './support/items.js';

/** A temporary item of transfer `transfer`. */

async function signed_in(handlers = {}) {
  const bridge = fake_bridge({ initialize: () => kSession, ...handlers });
  const env = fake_env({ now: kNow });
  const frame = new Frame(bridge, env);
  await frame.start();
  await flush();
  return { bridge, env, frame };
}

const shown_ids = (frame) => frame.state.lists.shown.map((entry) => entry.id);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('merge_items', () => {
  it.each([
    [
      'a saved copy replaces its temporary twin, wherever it comes from',
      [item('saved', { transfer_id: 't1' })],
      [temp('local:t1', 't1')],
      ['saved'],
    ],
    [
      'a local temporary item wins over the server copy of the same transfer',
      [temp('s1', 't1', { local: false })],
      [temp('local:t1', 't1')],
      ['local:t1'],
    ],
    [
      'of two local items with one key the first stays',
      [],
      [temp('first', 't1'), temp('second', 't1')],
      ['first'],
    ],
    [
      'a later item that is not temporary takes the place',
      [],
      [temp('first', 't1'), item('second', { transfer_id: 't1' })],
      ['second'],
    ],
    [
      'a temporary holder that this device does not hold gives way to a later temporary item',
      [],
      [temp('cached', 't1', { local: false }), temp('held', 't1')],
      ['held'],
    ],
    [
      'items without a transfer meet by id',
      [item('x', { title: 'server' })],
      [item('x', { title: 'local' })],
      ['x'],
    ],
    [
      'an expired temporary item takes no place',
      [temp('s1', 't1', { local: false })],
      [temp('local:t1', 't1', { expires_at: kNow })],
      ['s1'],
    ],
  ])('%s', (_, server, local, ids) => {
    expect(merge_items(server, local, kNow).map((entry) => entry.id)).toEqual(ids);
  });

  it('sorts newest first and keeps the saved copy of a temporary item once', () => {
    const server = [
      item('old', { created_at: 10 }),
      item('saved', { transfer_id: 't9', created_at: 30 }),
      item('new', { created_at: 40 }),
    ];
    const local = [temp('local:t9', 't9', { created_at: 30 }), temp('local:t2', 't2', { created_at: 20 })];
    expect(merge_items(server, local, kNow).map((entry) => entry.id)).toEqual(['new', 'saved', 'local:t2', 'old']);
  });
});

describe('item rules', () => {
  it.each([
    [kNow + 600, kNow, '10分00秒后清理'],
    [kNow + 61, kNow, '1分01秒后清理'],
    [kNow + 1, kNow + 0.2, '0分01秒后清理'],
    [kNow + 59, kNow + 0.999, '0分59秒后清理'],
    [kNow, kNow, '0分00秒后清理'],
    [kNow - 30, kNow, '0分00秒后清理'],
  ])('expiring at %d, the countdown at %d reads %s', (expires_at, now, text) => {
    expect(expiry_countdown({ expires_at }, now)).toBe(text);
  });

  it.each([
    [{ expires_at: null }, true],
    [{ expires_at: kNow + 1 }, true],
    [{ expires_at: kNow }, false],
    [{ expires_at: kNow - 1, save_state: 'pending' }, true],
    [{ expires_at: kNow - 1, save_state: 'unconfirmed' }, false],
  ])('%j is visible: %s', (fields, visible) => {
    expect(is_item_visible(fields, kNow)).toBe(visible);
  });

  it.each([
    ['photo.PNG', 'image'],
    ['a.jpeg', 'image'],
    ['b.webp', 'image'],
    ['c.gif', 'image'],
    ['film.OGV', 'video'],
    ['film.mp4', 'video'],
    ['song.ogg', 'video'],
    ['clip.webm', 'video'],
    ['paper.pdf', 'pdf'],
    ['archive.pdf.gz', null],
    ['noextension', null],
    ['.png', 'image'],
    [null, null],
  ])('%s previews as %s', (filename, kind) => {
    expect(preview_kind({ kind: 'file', filename })).toBe(kind);
  });

  it('a text item has no preview, whatever its name', () => {
    expect(preview_kind({ kind: 'text', filename: 'a.png' })).toBe(null);
  });

  it.each([
    ['inbox', '', null, 'inbox=true'],
    ['f1', '', null, 'folder_id=f1'],
    ['trash', '', null, 'trash=true'],
    ['inbox', '码头', null, 'q=%E7%A0%81%E5%A4%B4'],
    ['f1', 'plan', null, 'q=plan'],
    ['trash', 'plan', null, 'q=plan&trash=true'],
    ['inbox', '  ', 'c7', 'inbox=true&cursor=c7'],
    ['f 1&x', '', null, 'folder_id=f+1%26x'],
  ])('page %s with search %j and cursor %s asks for %s', (page, query, cursor, expected) => {
    expect(list_query(page, query, cursor)).toBe(expected);
  });
});

describe('the shown list', () => {
  it('searches this device\'s temporary items on every list page but the trash', async () => {
    const local = [temp('local:t1', 't1', { title: 'Harbour map' }), temp('local:t2', 't2', { title: 'other' })];
    const { bridge, frame } = await signed_in({ temporary_items: () => local });
    expect(shown_ids(frame).sort()).toEqual(['local:t1', 'local:t2']);

    await frame.go('f1');
    expect(shown_ids(frame)).toEqual([]);

    frame.set_query('HARBOUR');
    await refresh_all(frame);
    expect(shown_ids(frame)).toEqual(['local:t1']);
    expect(bridge.api_calls()).toContain('GET /items?q=HARBOUR');

    await frame.go('trash');
    frame.set_query('harbour');
    await refresh_all(frame);
    expect(shown_ids(frame)).toEqual([]);
    expect(bridge.api_calls()).toContain('GET /items?q=harbour&trash=true');
  });

  it('hides every temporary item that is not being saved when the clock goes back', async () => {
    const local = [temp('local:a', 'a'), temp('local:b', 'b', { save_state: 'pending' })];
    const { bridge, env, frame } = await signed_in({ temporary_items: () => local });
    bridge.routes['GET /items'] = { items: [item('kept')], next_cursor: null };
    await refresh_all(frame);
    expect(shown_ids(frame).length).toBe(3);
    env.clock = kNow - 10;
    await vi.advanceTimersByTimeAsync(1000);
    expect(shown_ids(frame).sort()).toEqual(['kept', 'local:b']);
    // They stay hidden when the clock returns.
    env.clock = kNow + 2;
    await vi.advanceTimersByTimeAsync(1000);
    await refresh_all(frame);
    expect(shown_ids(frame).sort()).toEqual(['kept', 'local:b']);
  });

  it('loads more by the cursor and appends the page', async () => {
    const { bridge, frame } = await signed_in();
    bridge.routes['GET /items'] = ({ query }) =>
      query.get('cursor') === 'c1'
        ? { items: [item('b', { created_at: 1 })], next_cursor: null }
        : { items: [item('a', { created_at: 2 })], next_cursor: 'c1' };
    await refresh_all(frame);
    expect(frame.state.lists.cursor).toBe('c1');
    await refresh_all(frame, true);
    expect(shown_ids(frame)).toEqual(['a', 'b']);
    expect(frame.state.lists.cursor).toBe(null);
    expect(bridge.api_calls().filter((call) => call.startsWith('GET /items'))).toEqual([
      'GET /items?inbox=true',
      'GET /items?inbox=true',
      'GET /items?inbox=true&cursor=c1',
    ]);
  });
});

describe('refresh_server', () => {
  it('sends an identical request only once while it is in flight', async () => {
    const { bridge, frame } = await signed_in();
    const reply = deferred();
    bridge.routes['GET /items'] = () => reply.promise;
    bridge.calls.length = 0;
    const a = refresh_server(frame);
    const b = refresh_server(frame);
    reply.resolve({ items: [item('a')], next_cursor: null });
    await Promise.all([a, b]);
    expect(bridge.api_calls()).toEqual(['GET /folders', 'GET /items?inbox=true']);
    expect(frame.state.lists.loading).toBe(false);
  });

  it('drops the answer of a request that a newer one overtook', async () => {
    const { bridge, frame } = await signed_in();
    const slow = deferred();
    bridge.routes['GET /items'] = () => slow.promise;
    const old = refresh_server(frame);
    frame.set_query('new');
    bridge.routes['GET /items'] = { items: [item('fresh')], next_cursor: null };
    await refresh_server(frame);
    slow.resolve({ items: [item('stale')], next_cursor: 'c9' });
    await old;
    expect(shown_ids(frame)).toEqual(['fresh']);
    expect(frame.state.lists.cursor).toBe(null);
  });

  it('keeps the previous items and shows the reason when the list request fails', async () => {
    const { bridge, frame } = await signed_in();
    bridge.routes['GET /items'] = { items: [item('a')], next_cursor: null };
    await refresh_server(frame);
    bridge.routes['GET /items'] = () => Promise.reject('上传失败：EXPIRED');
    await refresh_server(frame);
    expect(shown_ids(frame)).toEqual(['a']);
    expect(frame.state.banner).toBe(kExpiredText);
    expect(frame.state.lists.loading).toBe(false);
  });

  it('runs again when local content changed while it ran', async () => {
    const { bridge, frame } = await signed_in();
    const first = deferred();
    let calls = 0;
    bridge.routes['GET /items'] = () => {
      calls += 1;
      return calls === 1 ? first.promise : { items: [item('second')], next_cursor: null };
    };
    const run = refresh_server(frame);
    frame.grow_local_generation();
    first.resolve({ items: [item('first')], next_cursor: null });
    await run;
    expect(calls).toBe(2);
    expect(shown_ids(frame)).toEqual(['second']);
  });

  it('asks for the shares on the shares page and for nothing on the settings page', async () => {
    const { bridge, frame } = await signed_in();
    bridge.routes['GET /shares'] = [{ id: 's1', token: 'tok', protected: false, revoked: false, expires_at: 1 }];
    await frame.go('shares');
    expect(frame.state.lists.shares.map((share) => share.id)).toEqual(['s1']);
    bridge.calls.length = 0;
    await frame.go('settings');
    expect(bridge.api_calls()).toEqual([]);
  });
});

describe('card actions', () => {
  it('a save that answers saved puts the saved item in place of the temporary one', async () => {
    const local = [temp('local:t1', 't1')];
    const saved = item('s9', { transfer_id: 't1', created_at: kNow - 50 });
    const { bridge, frame } = await signed_in({
      temporary_items: () => local,
      save_item: () => ({ state: 'saved', message: '已保存到服务器', item: saved }),
    });
    bridge.routes['GET /items'] = () => ({ items: [saved], next_cursor: null });
    const result = await save_item(frame, local[0]);
    expect(result.state).toBe('saved');
    expect(bridge.calls.find((call) => call.command === 'save_item').args).toEqual({ itemId: 'local:t1' });
    await flush();
    expect(shown_ids(frame)).toEqual(['s9']);
    expect(frame.state.toast).toBe('已保存到服务器');
  });

  it('a queued save shows as waiting at once and keeps the card past its expiry', async () => {
    let local = [temp('local:t1', 't1', { expires_at: kNow + 2 })];
    const reload = deferred();
    const { bridge, env, frame } = await signed_in({
      temporary_items: () => local,
      save_item: () => ({ state: 'pending', message: '已加入保存队列', item: null }),
    });
    // Until the native list reports the queued save, the answer of the save stands for it.
    bridge.handlers.temporary_items = () => reload.promise;
    await save_item(frame, local[0]);
    expect(frame.state.lists.shown[0].save_state).toBe('pending');
    local = [{ ...local[0], save_state: 'pending' }];
    reload.resolve(local);
    await flush();
    env.clock = kNow + 5;
    await vi.advanceTimersByTimeAsync(1000);
    expect(shown_ids(frame)).toEqual(['local:t1']);
    expect(frame.state.toast).toBe('已加入保存队列');
  });

  it.each([
    ['/home/u/报告.pdf', false, '已下载至 /home/u/报告.pdf'],
    ['/home/u/a.pdf', true, '已开始下载，可在系统通知查看进度'],
    [{ status: 'saved', location: '下载/a.pdf' }, false, '已保存到下载/a.pdf'],
    [{ status: 'pending' }, false, null],
    [null, false, null],
  ])('a download answering %j (host mode %s) says %j', (reply, host, text) => {
    expect(download_message(reply, host)).toBe(text);
  });

  it('one download per item at a time; its row goes when the call ends, unless it is pending', async () => {
    const answer = deferred();
    const { bridge, frame } = await signed_in({ download_item: () => answer.promise });
    const file = item('f1', { kind: 'file', filename: 'a.pdf' });
    const first = download_item(frame, file);
    await download_item(frame, file);
    expect(bridge.commands().filter((c) => c === 'download_item')).toHaveLength(1);
    expect(frame.state.lists.downloads).toEqual({ f1: 'a.pdf' });
    answer.resolve('/tmp/a.pdf');
    await first;
    expect(frame.state.lists.downloads).toEqual({});
    expect(frame.state.toast).toBe('已下载至 /tmp/a.pdf');

    bridge.handlers.download_item = () => ({ status: 'pending' });
    await download_item(frame, file);
    expect(frame.state.lists.downloads).toEqual({ f1: 'a.pdf' });
  });

  it('outbox rows: every task but the sent and cancelled ones, with its label and error', () => {
    const tasks = [
      { id: '1', state: 'pending', error: null },
      { id: '2', state: 'sent', error: null },
      { id: '3', state: 'waiting_network', error: '网络不可用' },
      { id: '4', state: 'cancelled', error: null },
      { id: 'control:r', state: 'waiting_network', error: '需联网确认，临时内容仍可能过期', save_control: true },
    ];
    expect(outbox_rows(tasks).map(task_line)).toEqual([
      '待发送',
      '等待重试 · 网络不可用',
      '等待重试 · 需联网确认，临时内容仍可能过期',
    ]);
  });
});
