import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppShell } from '../src/app/AppShell.jsx';
import { DeleteDialog } from '../src/app/DeleteDialog.jsx';
import { kMoveMs } from '../src/app/SortableItemList.jsx';
import { Frame } from '../src/app/frame.js';
import { temporary_status } from '../src/app/ItemCard.jsx';
import { TextEditorDialog } from '../src/app/TextEditorDialog.jsx';
import { fake_bridge, fake_env, kSession, memory_storage } from './support/fakes.js';
import { button, by_text, click, mount, settle, type_into } from './support/dom.js';
import { kNow, item, temp } from './support/items.js';

let view = null;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  if (view) view.unmount();
  view = null;
  vi.useRealTimers();
});

async function open_inbox({ local = [], server = [], handlers = {}, storage = memory_storage() } = {}) {
  const bridge = fake_bridge({ initialize: () => kSession, temporary_items: () => local, ...handlers });
  bridge.routes['GET /items'] = { items: server, next_cursor: null };
  const env = fake_env({ now: kNow, storage });
  const frame = new Frame(bridge, env);
  view = mount(<AppShell frame={frame} />);
  await settle();
  return { bridge, frame, env, root: view.container };
}

const card_of = (root, title) =>
  [...root.querySelectorAll('.item-card')].find((card) => card.querySelector('.card-title').textContent === title);
const titles = (root) => [...root.querySelectorAll('.item-card .card-title')].map((el) => el.textContent);

function key_down(element, key, extra = {}) {
  element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...extra }));
}

describe('cards', () => {
  it('a temporary file shows its size, route, countdown and the save, preview and delete actions', async () => {
    const file = item('local:t1', {
      kind: 'image',
      title: '',
      filename: 'photo.PNG',
      size_bytes: 12_345_678,
      transfer_id: 't1',
      expires_at: kNow + 125,
      route: 'lan',
      local: true,
    });
    const { root } = await open_inbox({ local: [file] });
    const card = card_of(root, 'photo.PNG');
    expect(card.id).toBe('item-local:t1');
    expect(card.querySelector('.card-kind').textContent).toBe('图片');
    expect(card.querySelector('.card-file').getAttribute('aria-label')).toBe('下载文件');
    expect(card.querySelector('.card-size').textContent).toBe('12.35 MB ↓ 点击下载');
    expect([...card.querySelectorAll('.temp-status span')].map((el) => el.textContent)).toEqual([
      '局域网直连',
      '2分05秒后清理',
    ]);
    expect([...card.querySelectorAll('.card-actions button')].map((el) => el.textContent)).toEqual([
      '保存到服务器',
      '预览',
      '保存并分享',
      '×',
    ]);
  });

  it.each([
    [{ save_state: 'pending' }, ['服务器中转', '待保存到服务器'], '待保存', true],
    [{ save_state: 'unconfirmed' }, ['服务器中转', '10分00秒后清理', '需联网确认保存，临时内容仍可能过期'], '重试保存', false],
    [
      { route: 'lan', incoming: false, received_count: 2, failed_count: 1 },
      ['局域网直连', '10分00秒后清理', '已送达 2 台 · 1 台未收到'],
      '保存到服务器',
      false,
    ],
    [{ route: 'lan', incoming: true, received_count: 2 }, ['局域网直连', '10分00秒后清理'], '保存到服务器', false],
  ])('temporary status of %j', (fields, lines, save, disabled) => {
    const entry = item('x', { expires_at: kNow + 600, ...fields });
    expect(temporary_status(entry, kNow).map((line) => line.text)).toEqual(lines);
    return open_inbox({ local: [{ ...entry, local: true, transfer_id: 'tx' }] }).then(({ root }) => {
      expect(button(root, save).disabled).toBe(disabled);
    });
  });

  it('an own LAN send that missed devices offers "重试未收到的设备", which retries and reloads the lists', async () => {
    const sent = temp('local:t2', 't2', { title: '会议纪要', text: '十点', route: 'lan', incoming: false });
    let local = [{ ...sent, received_count: 1, failed_count: 1 }];
    const { bridge, root } = await open_inbox({
      local: [],
      handlers: {
        temporary_items: () => local,
        retry_receivers: () => {
          local = [{ ...local[0], received_count: 2, failed_count: 0 }];
          return { received_count: 2, failed_peers: [] };
        },
      },
    });
    const loads = () => bridge.commands().filter((c) => c === 'temporary_items').length;
    const before = loads();
    click(button(root, '重试未收到的设备'));
    await settle();
    expect(bridge.calls.find((call) => call.command === 'retry_receivers').args).toEqual({ itemId: 'local:t2' });
    expect(loads()).toBeGreaterThan(before);
    expect(by_text(root, '重试未收到的设备', 'button')).toEqual([]);
    expect(root.textContent).toContain('已送达 2 台');

    // Received items and sends without failures offer no retry.
    local = [
      { ...sent, id: 'local:t3', transfer_id: 't3', incoming: true, failed_count: 1 },
      { ...sent, id: 'local:t4', transfer_id: 't4', received_count: 2, failed_count: 0 },
    ];
    click(button(root, '刷新'));
    await settle();
    expect(by_text(root, '重试未收到的设备', 'button')).toEqual([]);
  });

  it('a saved text offers the folder selector and the editor, and copies when clicked', async () => {
    const { bridge, frame, root } = await open_inbox({
      server: [item('s1', { title: '清单', text: '牛奶 https://shop.example/list' })],
      handlers: { copy_value: () => null },
    });
    frame.set_lists({ folders: [{ id: 'f1', name: '家' }] });
    await settle();
    const card = card_of(root, '清单');
    const select = card.querySelector('.folder-select select');
    expect([...select.options].map((o) => o.textContent)).toEqual(['收件箱', '家']);
    expect(by_text(card, '编辑', 'button')).toHaveLength(1);

    click(card.querySelector('.card-title-button'));
    await settle();
    expect(bridge.calls.find((call) => call.command === 'copy_value').args).toEqual({
      text: '牛奶 https://shop.example/list',
    });
    expect(root.querySelector('.toast').textContent).toBe('✓ 已复制');

    select.value = 'f1';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(bridge.calls.find((call) => call.args.method === 'PATCH').args).toEqual({
      method: 'PATCH',
      path: '/items/s1',
      body: { expected_version: 1, folder_id: 'f1' },
    });
  });

  it('a link opens through the native side, never by the page, and its failure is shown', async () => {
    const { bridge, root } = await open_inbox({
      server: [item('s1', { text: '见 www.example.org。' })],
      handlers: {
        open_url: () => {
          throw '系统错误 3';
        },
      },
    });
    const link = root.querySelector('.text-link');
    expect(link.getAttribute('href')).toBe('https://www.example.org/');
    expect(link.getAttribute('rel')).toBe('noreferrer noopener');
    expect(link.textContent).toBe('www.example.org');
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(event);
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(bridge.calls.find((call) => call.command === 'open_url').args).toEqual({ url: 'https://www.example.org/' });
    expect(root.querySelector('.banner').textContent).toContain('无法打开链接：系统错误 3');
    expect(bridge.commands()).not.toContain('copy_value');
  });

  it('names and texts from other devices stay text', async () => {
    const hostile = '<img src=x onerror="window.__owned=1"><script>window.__owned=2</script>';
    const { root } = await open_inbox({
      server: [item('s1', { title: hostile, text: `${hostile} https://x.example/<b>` })],
      local: [item('local:t', { kind: 'file', title: '', filename: hostile, transfer_id: 't', expires_at: kNow + 9, local: true })],
    });
    expect(root.querySelectorAll('.card-list img, .card-list script, .card-list b').length).toBe(0);
    expect(titles(root)).toEqual([hostile, hostile]);
    expect(window.__owned).toBeUndefined();
  });

  it('the trash shows restore and delete for good, and its cards do nothing when clicked', async () => {
    const { bridge, frame, root } = await open_inbox({ server: [item('gone')] });
    frame.go('trash');
    await settle();
    const card = card_of(root, 'gone');
    expect([...card.querySelectorAll('.card-actions button')].map((el) => el.textContent)).toEqual(['恢复', '永久删除']);
    expect(card.querySelector('.card-title-button').disabled).toBe(true);
    expect(root.querySelector('.drag-handle')).toBe(null);
    expect(root.querySelector('.toolbar')).toBe(null);
    click(card);
    await settle();
    expect(bridge.commands()).not.toContain('copy_value');
  });
});

describe('the list page', () => {
  it('Ctrl+Enter in the compose box sends as the button does', async () => {
    const { bridge, root } = await open_inbox({ handlers: { send_text: () => 't1' } });
    click(button(root, '写文字'));
    await settle();
    const box = root.querySelector('textarea[aria-label="发送文字"]');
    expect(box.placeholder).toBe('写下文字，发送到自己的设备…');
    expect(button(root, '发送').disabled).toBe(true);
    type_into(box, '你好 ');
    await settle();
    expect(button(root, '发送').disabled).toBe(false);
    key_down(box, 'Enter');
    await settle();
    expect(bridge.commands()).not.toContain('send_text');
    key_down(box, 'Enter', { ctrlKey: true });
    await settle();
    expect(bridge.calls.find((call) => call.command === 'send_text').args).toEqual({ text: '你好 ' });
    expect(box.value).toBe('');
  });

  it('shows the outbox rows and retries or cancels them', async () => {
    const tasks = [
      { id: 'a', state: 'failed', error: '服务器拒绝', title: '报告.pdf' },
      { id: 'b', state: 'expired', error: null, title: '旧文字' },
      { id: 'c', state: 'sent', error: null, title: '已发' },
    ];
    const { bridge, root } = await open_inbox({
      handlers: { get_tasks: () => tasks, retry_task: () => null, cancel_task: () => null },
    });
    const rows = [...root.querySelectorAll('.outbox-row')];
    expect(rows.map((row) => row.textContent)).toEqual(['报告.pdf发送失败 · 服务器拒绝重试×', '旧文字临时内容已过期重试×']);
    expect(rows[1].querySelector('button').disabled).toBe(true);
    click(rows[0].querySelector('button'));
    click(rows[1].querySelector('button[aria-label="取消发送"]'));
    await settle();
    expect(bridge.calls.filter((c) => c.command.endsWith('_task')).map((c) => [c.command, c.args.id])).toEqual([
      ['retry_task', 'a'],
      ['cancel_task', 'b'],
    ]);
  });

  it('the list heading counts the cards and offers more while a cursor is held', async () => {
    const { bridge, root } = await open_inbox({ server: [item('a')] });
    expect(root.querySelector('.list-count').textContent).toBe('1 项内容');
    bridge.routes['GET /items'] = { items: [item('a')], next_cursor: 'c1' };
    click(button(root, '刷新'));
    await settle();
    expect(root.querySelector('.list-count').textContent).toBe('已加载 1 项内容');
    expect(button(root, '加载更多')).toBeTruthy();
  });

  it('the arrow keys on a handle move its card and keep the order for the account and page', async () => {
    const storage = memory_storage();
    const server = [item('a', { created_at: 3 }), item('b', { created_at: 2 }), item('c', { created_at: 1 })];
    const { root } = await open_inbox({ server, storage });
    expect(titles(root)).toEqual(['a', 'b', 'c']);
    const handle = root.querySelector('.drag-handle[aria-label="调整顺序：c"]');
    expect(handle.textContent).toBe('调整顺序 ↑ ↓');
    expect(handle.title).toBe('用向上或向下方向键调整顺序');
    key_down(handle, 'ArrowUp');
    await settle();
    expect(titles(root)).toEqual(['a', 'c', 'b']);
    expect(root.querySelector('.sr-only[role=status]').textContent).toBe('顺序已保存到当前设备');
    expect(JSON.parse(storage.getItem('vessly:item-order:["https://inbox.example.com:u1","inbox"]'))).toEqual([
      'a',
      'c',
      'b',
    ]);
    key_down(root.querySelector('.drag-handle[aria-label="调整顺序：a"]'), 'ArrowDown');
    await settle();
    expect(titles(root)).toEqual(['c', 'a', 'b']);
  });

  it('a card moved with the arrow keys keeps the focus on its handle, so that the next key moves it on', async () => {
    const server = [item('a', { created_at: 3 }), item('b', { created_at: 2 }), item('c', { created_at: 1 })];
    const { root } = await open_inbox({ server });
    const handle = root.querySelector('.drag-handle[aria-label="调整顺序：a"]');
    handle.focus();
    for (const expected of [
      ['b', 'a', 'c'],
      ['b', 'c', 'a'],
    ]) {
      key_down(document.activeElement, 'ArrowDown');
      await settle();
      vi.runOnlyPendingTimers();
      await settle();
      expect(titles(root)).toEqual(expected);
      expect(document.activeElement).toBe(handle);
    }
    key_down(document.activeElement, 'ArrowUp');
    await settle();
    vi.runOnlyPendingTimers();
    await settle();
    expect(titles(root)).toEqual(['b', 'a', 'c']);
    expect(document.activeElement).toBe(handle);
  });

  it('a card moved with the arrow keys is brought into view once it has glided to its place', async () => {
    const server = [item('a', { created_at: 3 }), item('b', { created_at: 2 })];
    const { root } = await open_inbox({ server });
    const scrolled = [];
    const scroll = vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(function (options) {
      scrolled.push([this.dataset.id, options]);
    });
    const handle = root.querySelector('.drag-handle[aria-label="调整顺序：a"]');
    handle.focus();
    key_down(handle, 'ArrowDown');
    await settle();
    vi.advanceTimersByTime(kMoveMs - 1);
    expect(scrolled).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(scrolled).toEqual([['a', { block: 'nearest' }]]);
    scroll.mockRestore();
  });
});

describe('dialogs', () => {
  it('the deletion dialog starts on "取消", cycles Tab over the summary and enabled buttons, and Escape cancels', async () => {
    const outside = document.createElement('button');
    document.body.appendChild(outside);
    outside.focus();
    const on_cancel = vi.fn();
    const props = {
      title: '删除当前列表的全部内容？',
      description: '收件箱。',
      loading: false,
      busy: false,
      count: 3,
      shown: 2,
      unloaded: 1,
      preview: ['a', 'b', '未命名'],
      progress: '',
      failure: '',
      bulk: true,
      sync_required: false,
      on_cancel,
      on_confirm: () => {},
      on_resync: () => {},
    };
    view = mount(<DeleteDialog {...props} />);
    const root = view.container;
    expect(root.querySelector('[role=dialog]').getAttribute('aria-label')).toBe('确认删除');
    expect(root.querySelector('.delete-count').textContent).toBe('共 3 项内容');
    expect(root.querySelector('.delete-loaded').textContent).toBe('已显示 2 项 · 未加载 1 项');
    expect(root.querySelector('summary').textContent).toBe('查看待删除明细（3）');
    expect(document.activeElement.textContent).toBe('取消');
    const dialog = root.querySelector('[role=dialog]');
    const order = [];
    for (let i = 0; i < 3; i += 1) {
      key_down(dialog, 'Tab');
      order.push(document.activeElement.textContent);
    }
    expect(order).toEqual(['确认删除全部', '查看待删除明细（3）', '取消']);
    key_down(dialog, 'Escape');
    expect(on_cancel).toHaveBeenCalledTimes(1);
    view.unmount();
    view = null;
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });

  it.each([
    [{ loading: true }, '正在读取当前列表的全部内容…', true],
    [{ busy: true }, '共 1 项内容', true],
    [{ count: 0 }, '共 0 项内容', true],
    [{ failure: '删除清单分页异常，请重试' }, '共 1 项内容', true],
    [{}, '共 1 项内容', false],
  ])('the confirmation with %j', (fields, count_line, disabled) => {
    const props = {
      title: 't',
      description: 'd',
      loading: false,
      busy: false,
      count: 1,
      shown: 1,
      unloaded: 0,
      preview: [],
      progress: '',
      failure: '',
      bulk: false,
      sync_required: false,
      on_cancel: () => {},
      on_confirm: () => {},
      on_resync: () => {},
      ...fields,
    };
    view = mount(<DeleteDialog {...props} />);
    expect(view.container.querySelector('.delete-count').textContent).toBe(count_line);
    expect(view.container.querySelector('.danger-button').disabled).toBe(disabled);
    expect(view.container.querySelector('.danger-button').textContent).toBe(fields.busy ? '正在删除…' : '确认删除');
  });

  it('the editor keeps its draft after a failed save and offers to save it as a new text', async () => {
    const storage = memory_storage();
    const key = 'draft:https://inbox.example.com:u1:editor:s1';
    const on_close = vi.fn();
    const on_save = vi.fn(() => Promise.reject(new Error('需要联网保存后才能同步编辑，草稿已保留')));
    const on_save_new = vi.fn(() => Promise.resolve());
    const props = {
      item: { id: 's1', text: '原文', expires_at: kNow + 10 },
      storage,
      storage_key: key,
      on_save,
      on_save_new,
      on_close,
    };
    view = mount(<TextEditorDialog {...props} />);
    const root = view.container;
    expect(root.querySelector('.modal-text').textContent).toContain('保存修改会先将这条临时文字存入服务器');
    const area = root.querySelector('textarea[aria-label="文字内容"]');
    expect(area.value).toBe('原文');
    type_into(area, '改过的');
    expect(storage.getItem(key)).toBe('改过的');
    expect(by_text(root, '另存为新文字', 'button')).toHaveLength(0);
    click(button(root, '保存修改'));
    await settle();
    expect(root.querySelector('.form-error').textContent).toBe('需要联网保存后才能同步编辑，草稿已保留');
    expect(storage.getItem(key)).toBe('改过的');
    expect(on_close).not.toHaveBeenCalled();

    // The window closed and opened again: the draft is still there.
    view.unmount();
    view = mount(<TextEditorDialog {...props} />);
    expect(view.container.querySelector('textarea').value).toBe('改过的');
    click(button(view.container, '保存修改'));
    await settle();
    click(button(view.container, '另存为新文字'));
    await settle();
    expect(on_save_new).toHaveBeenCalledWith('改过的');
    expect(storage.getItem(key)).toBe(null);
    expect(on_close).toHaveBeenCalledTimes(1);
  });
});
