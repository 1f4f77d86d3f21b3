import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ask_delete_all,
  ask_delete_one,
  confirm_delete,
  delete_one_item,
  deletion_preview,
  kInFlight,
  kOutOfStep,
  kRepeatedCursor,
  kUnreadable,
} from '../src/app/deletion.js';
import { Frame } from '../src/app/frame.js';
import { refresh_all } from '../src/app/lists.js';
import {
  apply_item_order,
  item_order_key,
  load_item_order,
  move_in_list,
  save_item_order,
} from '../src/app/order.js';
import { deferred, fake_bridge, fake_env, flush, kSession, memory_storage } from './support/fakes.js';
import { kNow, item, temp } from './support/items.js';

async function signed_in(handlers = {}, routes = {}) {
  const bridge = fake_bridge({ initialize: () => kSession, ...handlers });
  Object.assign(bridge.routes, routes);
  const frame = new Frame(bridge, fake_env({ now: kNow }));
  await frame.start();
  await flush();
  return { bridge, frame };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('card order in local storage', () => {
  const key = item_order_key('https://inbox.example.com:u1', 'inbox');

  it('is kept under the account and page', () => {
    expect(key).toBe('vessly:item-order:["https://inbox.example.com:u1","inbox"]');
  });

  it.each([
    ['not JSON', '{', []],
    ['not an array', '{"a":1}', []],
    ['missing', null, []],
    ['mixed values', '["a", 1, null, "b", "a", {"x":1}]', ['a', 'b']],
    ['ids of 255 and 256 characters', JSON.stringify(['x'.repeat(255), 'y'.repeat(256)]), ['x'.repeat(255)]],
  ])('reads %s as %j', (_, stored, order) => {
    const storage = memory_storage(stored === null ? {} : { [key]: stored });
    expect(load_item_order(storage, key)).toEqual(order);
  });

  it('keeps only the first 2,000 of a saved order of 2,500 ids', () => {
    const ids = Array.from({ length: 2500 }, (_, i) => `id-${i}`);
    const storage = memory_storage({ [key]: JSON.stringify(ids) });
    expect(load_item_order(storage, key)).toEqual(ids.slice(0, 2000));
    save_item_order(storage, key, [...ids, 'id-0']);
    expect(JSON.parse(storage.getItem(key))).toEqual(ids.slice(0, 2000));
  });

  it('ignores a storage that refuses to write', () => {
    const storage = {
      getItem: () => null,
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    expect(() => save_item_order(storage, key, ['a'])).not.toThrow();
  });

  it('shows cards the order does not know first, then the others by their place', () => {
    const items = ['n1', 'a', 'b', 'n2', 'c'].map((id) => item(id));
    expect(apply_item_order(items, ['c', 'gone', 'a', 'b']).map((entry) => entry.id)).toEqual([
      'n1',
      'n2',
      'c',
      'a',
      'b',
    ]);
  });

  it.each([
    [['a', 'b', 'c'], 'c', 0, ['c', 'a', 'b']],
    [['a', 'b', 'c'], 'a', 1, ['b', 'a', 'c']],
    [['a', 'b', 'c'], 'a', -1, ['a', 'b', 'c']],
    [['a', 'b', 'c'], 'b', 99, ['a', 'c', 'b']],
  ])('moving in %j: %s to %d gives %j', (ids, id, position, expected) => {
    expect(move_in_list(ids, id, position)).toEqual(expected);
  });
});

describe('deleting a whole list', () => {
  it('reads every page of the selection before it offers to delete', async () => {
    const pages = {
      '': { items: [item('a'), item('b')], next_cursor: 'c1' },
      c1: { items: [item('c')], next_cursor: 'c2' },
      c2: { items: [item('d')], next_cursor: null },
    };
    const { bridge, frame } = await signed_in({}, {
      'GET /items': { items: [item('a'), item('b')], next_cursor: 'more' },
      'GET /items/selection': ({ query }) => pages[query.get('cursor') || ''],
    });
    await refresh_all(frame);
    await ask_delete_all(frame, '收件箱');
    expect(bridge.api_calls().filter((call) => call.startsWith('GET /items/selection'))).toEqual([
      'GET /items/selection?inbox=true',
      'GET /items/selection?inbox=true&cursor=c1',
      'GET /items/selection?inbox=true&cursor=c2',
    ]);
    // Two of four not loaded yet, but more pages are held: the list can go.
    expect(frame.state.deletion.dialog).toMatchObject({
      loading: false,
      failure: '',
      count: 4,
      shown: 2,
      unloaded: 2,
      bulk: true,
      title: '删除当前列表的全部内容？',
      label: '收件箱',
    });

    await confirm_delete(frame);
    expect(bridge.api_calls().filter((call) => call.startsWith('DELETE')).sort()).toEqual([
      'DELETE /items/a',
      'DELETE /items/b',
      'DELETE /items/c',
      'DELETE /items/d',
    ]);
    expect(frame.state.toast).toBe('当前列表已删除');
  });

  it.each([
    ['a repeated cursor', [{ items: [item('a')], next_cursor: 'c1' }, { items: [item('b')], next_cursor: 'c1' }], kRepeatedCursor],
    ['a reply without items', [{ items: [item('a')], next_cursor: 'c1' }, { next_cursor: null }], kUnreadable],
    ['a reply that is not an object', [null], kUnreadable],
  ])('stops at %s and deletes nothing', async (_, replies, failure) => {
    let call = 0;
    const { bridge, frame } = await signed_in({}, {
      'GET /items': { items: [item('a'), item('b')], next_cursor: null },
      'GET /items/selection': () => replies[call++],
    });
    await refresh_all(frame);
    await ask_delete_all(frame, '收件箱');
    expect(frame.state.deletion.dialog).toMatchObject({ loading: false, failure });
    await confirm_delete(frame);
    expect(bridge.api_calls().filter((c) => c.startsWith('DELETE'))).toEqual([]);
    expect(frame.state.deletion.dialog).not.toBe(null);
  });

  it('offers to re-check instead of deleting when the shown list is out of step', async () => {
    const { bridge, frame } = await signed_in({}, {
      'GET /items': { items: [item('a')], next_cursor: null },
      'GET /items/selection': { items: [item('a'), item('b')], next_cursor: null },
    });
    await refresh_all(frame);
    await ask_delete_all(frame, '收件箱');
    expect(frame.state.deletion.dialog).toMatchObject({ failure: kOutOfStep, sync_required: true, unloaded: 1 });
    await confirm_delete(frame);
    expect(bridge.api_calls().filter((c) => c.startsWith('DELETE'))).toEqual([]);
  });

  it('deletes this device\'s items of the list too, and the items of one transfer one after another', async () => {
    const local = [temp('local:t1', 't1', { title: 'held here' })];
    const calls = [];
    const { bridge, frame } = await signed_in(
      {
        temporary_items: () => local,
        delete_temporary: ({ itemId }) => {
          calls.push(itemId);
          return null;
        },
      },
      {
        'GET /items': { items: [temp('s1', 't1', { local: false, title: 'held here' }), item('b')], next_cursor: null },
        'GET /items/selection': {
          items: [temp('s1', 't1', { local: false, title: 'held here' }), item('b')],
          next_cursor: null,
        },
      },
    );
    await refresh_all(frame);
    await ask_delete_all(frame, '收件箱');
    expect(frame.state.deletion.dialog).toMatchObject({ count: 2, shown: 2, unloaded: 0 });
    // The folded list names what the count counts: one line for the transfer, not one per copy.
    expect(deletion_preview(frame.state.deletion.dialog)).toEqual(['held here', 'b']);
    await confirm_delete(frame);
    expect(calls.sort()).toEqual(['local:t1', 's1']);
    expect(bridge.api_calls()).toContain('DELETE /items/b');
  });

  it('runs at most three groups at once and reports what failed', async () => {
    const ids = ['a', 'b', 'c', 'd', 'e'];
    const pending = new Map();
    let running = 0;
    let most = 0;
    const { bridge, frame } = await signed_in({}, {
      'GET /items': { items: ids.map((id) => item(id)), next_cursor: null },
      'GET /items/selection': { items: ids.map((id) => item(id)), next_cursor: null },
    });
    bridge.handlers.api_request = ({ method, path, body }) => {
      if (method !== 'DELETE') return bridge.answer_api(method, path, body);
      running += 1;
      most = Math.max(most, running);
      const done = deferred();
      pending.set(path, done);
      return done.promise.finally(() => {
        running -= 1;
      });
    };
    await refresh_all(frame);
    await ask_delete_all(frame, '收件箱');
    const run = confirm_delete(frame);
    await flush();
    expect(frame.state.deletion.running.progress).toBe('正在删除…');
    for (const id of ids) {
      await flush();
      const call = pending.get(`/items/${id}`);
      if (id === 'b') call.reject('服务器暂不可用');
      else call.resolve(null);
    }
    await run;
    expect(most).toBe(3);
    expect(frame.state.deletion.line).toBe('4 项已删除，1 项未删除。b：服务器暂不可用');
    expect(frame.state.deletion.running).toBe(null);
  });
});

describe('deleting one item', () => {
  it('opens the dialog with the item\'s name and the page\'s text', async () => {
    const { frame } = await signed_in();
    ask_delete_one(frame, item('x', { title: '', filename: 'plan.pdf' }));
    expect(frame.state.deletion.dialog).toMatchObject({
      title: '删除这条内容？',
      description: 'plan.pdf。已保存的内容会移入回收站，保留 30 天；临时内容会直接删除。已有分享链接需要另外取消。',
      count: 1,
      bulk: false,
    });
    await frame.go('trash');
    ask_delete_one(frame, item('y', { title: '' }));
    expect(frame.state.deletion.dialog.description).toBe(
      '这条内容。将永久删除选中的内容，无法恢复。已有分享链接需要另外取消。',
    );
  });

  it.each([
    ['NOT_FOUND', true],
    ['EXPIRED', true],
    ['临时内容已过期，已自动清理', true],
    ['内容不存在', true],
    ['无法删除本地文件', false],
  ])('a temporary deletion failing with %s counts as done: %s', async (reason, done) => {
    const local = [temp('local:t1', 't1')];
    const { frame } = await signed_in({
      temporary_items: () => local,
      delete_temporary: () => {
        throw reason;
      },
    });
    const result = await delete_one_item(frame, local[0], false, true);
    await flush();
    expect(result === null).toBe(done);
    expect(frame.state.lists.shown.map((entry) => entry.id)).toEqual(done ? [] : ['local:t1']);
    expect(frame.state.deletion.line).toBe(done ? '' : reason);
    if (done) expect(frame.state.toast).toBe('临时内容已删除');
  });

  it('hides the card at once, returns it when the server refuses, and refuses a second call', async () => {
    const answer = deferred();
    const { bridge, frame } = await signed_in({}, {
      'GET /items': { items: [item('a'), item('b')], next_cursor: null },
    });
    await refresh_all(frame);
    bridge.handlers.api_request = ({ method, path, body }) =>
      method === 'DELETE' ? answer.promise : bridge.answer_api(method, path, body);
    const first = delete_one_item(frame, item('a'), false, true);
    expect(frame.state.lists.shown.map((entry) => entry.id)).toEqual(['b']);
    expect(await delete_one_item(frame, item('a'), false, true)).toBe(kInFlight);
    answer.reject('内容已被修改');
    expect(await first).toBe('内容已被修改');
    expect(frame.state.lists.shown.map((entry) => entry.id).sort()).toEqual(['a', 'b']);
    expect(frame.state.deletion.line).toBe('内容已被修改');
    expect(frame.state.lists.deleting_calls).toEqual([]);
  });

  it('from the trash deletes for good, and closes the preview that showed it', async () => {
    const { bridge, frame } = await signed_in({}, { 'GET /items': { items: [item('z')], next_cursor: null } });
    await frame.go('trash');
    frame.set({ preview: item('z') });
    expect(await delete_one_item(frame, item('z'), true, true)).toBe(null);
    expect(bridge.api_calls()).toContain('DELETE /trash/z');
    expect(frame.state.preview).toBe(null);
    expect(frame.state.toast).toBe('已永久删除');
  });
});
