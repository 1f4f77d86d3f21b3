import { describe, expect, it } from 'vitest';
import { AppShell } from '../src/app/AppShell.jsx';
import { Frame } from '../src/app/frame.js';
import {
  create_share,
  kSavePending,
  kSaveUnconfirmed,
  open_share,
  rename_folder,
  share_expiry,
  share_link,
  share_state,
} from '../src/app/library.js';
import { deferred, fake_bridge, fake_env, flush, kSession } from './support/fakes.js';
import { item, kNow } from './support/items.js';
import { button, by_text, click, mounted_views, settle, type_into } from './support/dom.js';

const views = mounted_views();

async function open_app({ session = kSession, handlers = {}, routes = {}, env = {} } = {}) {
  const bridge = fake_bridge({ initialize: () => session, copy_value: () => null, ...handlers });
  Object.assign(bridge.routes, routes);
  const surroundings = Object.assign(fake_env({ now: kNow }), env);
  const frame = new Frame(bridge, surroundings);
  views.mount(<AppShell frame={frame} />);
  await settle();
  return { bridge, frame, root: views.current.container, env: surroundings };
}

describe('share links', () => {
  it.each([
    ['https://inbox.example.com', '/s/abc', 'https://inbox.example.com/s/abc'],
    ['https://inbox.example.com/', '/s/abc', 'https://inbox.example.com/s/abc'],
    ['https://inbox.example.com//', '/s/abc', 'https://inbox.example.com/s/abc'],
    ['https://example.com/vessly/', '/s/abc', 'https://example.com/vessly/s/abc'],
    ['http://127.0.0.1:8080', 's/abc', 'http://127.0.0.1:8080/s/abc'],
  ])('%s with %s gives %s', (server, path, link) => {
    expect(share_link(server, path)).toBe(link);
  });

  it.each([
    [1, kNow + 86_400],
    [7, kNow + 604_800],
    [30, kNow + 2_592_000],
  ])('%i days end %i', (days, expires_at) => {
    expect(share_expiry(kNow, days)).toBe(expires_at);
  });

  it.each([
    [{ revoked: true, expires_at: kNow + 10 }, '已取消'],
    [{ revoked: false, expires_at: kNow - 1 }, '已过期'],
    [{ revoked: false, expires_at: kNow }, '已过期'],
    [{ revoked: false, expires_at: kNow + 86_400 }, `有效至 ${new Date((kNow + 86_400) * 1000).toLocaleDateString('zh-CN')}`],
  ])('share %j reads %s', (share, text) => {
    expect(share_state(share, kNow)).toBe(text);
  });
});

describe('the share dialog', () => {
  const saved = item('i1');
  const temporary = item('local:t1', { transfer_id: 't1', expires_at: kNow + 300, save_state: null, local: true });

  it('shares a saved item for 30 days with a password, shows the link and copies it', async () => {
    const session = { ...kSession, server: 'https://inbox.example.com/' };
    const { bridge, frame, root, env } = await open_app({
      session,
      routes: { 'GET /items': { items: [saved], next_cursor: null }, 'POST /shares': { id: 's1', path: '/s/tok' } },
    });
    click(button(root.querySelector('.item-card'), '分享'));
    await settle();
    const dialog = root.querySelector('[role="dialog"][aria-label="创建分享"]');
    expect(dialog.querySelector('.modal-title').textContent).toBe('分享内容');
    expect([...dialog.querySelectorAll('.day-choice')].map((c) => [c.textContent, c.querySelector('input').checked])).toEqual([
      ['1 天', false],
      ['7 天', true],
      ['30 天', false],
    ]);
    const thirty = dialog.querySelectorAll('.day-choice input')[2];
    thirty.checked = true;
    thirty.dispatchEvent(new Event('change', { bubbles: true }));
    type_into(dialog.querySelector('input[type=password]'), 'share-secret');
    env.clock = kNow + 5;
    click(button(root.querySelector('[role="dialog"]'), '生成链接'));
    await settle();
    expect(bridge.calls.find((c) => c.args.method === 'POST').args.body).toEqual({
      item_ids: ['i1'],
      password: 'share-secret',
      expires_at: kNow + 5 + 2_592_000,
    });
    const link = root.querySelector('input[aria-label="分享链接"]');
    expect(link.value).toBe('https://inbox.example.com/s/tok');
    expect(frame.state.share.dialog.password).toBe('');
    click(button(root.querySelector('[role="dialog"]'), '复制链接'));
    await settle();
    expect(bridge.calls.find((c) => c.command === 'copy_value').args).toEqual({ text: 'https://inbox.example.com/s/tok' });
    expect(root.querySelector('.toast').textContent).toBe('✓ 链接已复制');
  });

  it('sends no password when the field is empty, and shares a folder by its id', async () => {
    const { bridge, frame } = await open_app({ routes: { 'POST /shares': { path: '/s/f' } } });
    open_share(frame, { folder: { id: 'f1', name: '家' } });
    await create_share(frame);
    expect(bridge.calls.find((c) => c.args.method === 'POST').args.body).toEqual({
      folder_id: 'f1',
      password: null,
      expires_at: kNow + 7 * 86_400,
    });
    expect(frame.state.share.link).toBe('https://inbox.example.com/s/f');
  });

  it.each([
    ['queued for saving', { state: 'pending', item: null, message: '已加入保存队列' }, kSavePending],
    ['not confirmed', { state: 'unconfirmed', item: null, message: '需联网确认' }, kSaveUnconfirmed],
  ])('a temporary item %s asks for no link', async (_, result, text) => {
    const { bridge, frame, root } = await open_app({
      handlers: { temporary_items: () => [temporary], save_item: () => result },
    });
    click(button(root.querySelector('.item-card'), '保存并分享'));
    await settle();
    expect(root.querySelector('[role="dialog"] .modal-text').textContent).toBe('先保存到服务器，再通过链接分享。保存后也能归类和编辑。');
    click(button(root.querySelector('[role="dialog"]'), '保存后生成链接'));
    await settle();
    expect(root.querySelector('[role="dialog"] .inline-error').textContent).toBe(text);
    expect(bridge.api_calls().filter((c) => c.startsWith('POST'))).toEqual([]);
    expect(button(root.querySelector('[role="dialog"]'), '检查保存状态')).toBeTruthy();
    expect(frame.state.share.link).toBe('');
  });

  it('a temporary item saved at once is shared as its saved item', async () => {
    const saved_copy = item('i7', { transfer_id: 't1' });
    const { bridge, frame } = await open_app({
      handlers: { temporary_items: () => [temporary], save_item: () => ({ state: 'saved', item: saved_copy, message: '已保存' }) },
      routes: { 'POST /shares': { path: '/s/t' } },
    });
    open_share(frame, { item: temporary });
    await create_share(frame);
    await flush();
    expect(bridge.calls.find((c) => c.args.method === 'POST').args.body.item_ids).toEqual(['i7']);
    expect(frame.state.share.link).toBe('https://inbox.example.com/s/t');
  });

  it('a link asked for by a dialog closed meanwhile does not land in the next one', async () => {
    const reply = deferred();
    const { frame } = await open_app({ routes: { 'POST /shares': () => reply.promise } });
    open_share(frame, { item: saved });
    const asked = create_share(frame);
    await flush();
    open_share(frame, { folder: { id: 'f1', name: '家' } });
    reply.resolve({ path: '/s/old' });
    await asked;
    expect(frame.state.share.link).toBe('');
    expect(frame.state.share.dialog.folder.id).toBe('f1');
    expect(frame.state.share.dialog.busy).toBe(false);
  });

  it('a refused share keeps the dialog with the server reason', async () => {
    const { frame } = await open_app({ routes: { 'POST /shares': () => Promise.reject('临时内容需先保存到服务器') } });
    open_share(frame, { item: saved });
    await create_share(frame);
    expect(frame.state.share.dialog.error).toBe('临时内容需先保存到服务器');
    expect(frame.state.share.dialog.busy).toBe(false);
  });
});

describe('folders', () => {
  const folder = { id: 'f1', name: '工作' };

  it('creates a folder from the sidebar form and closes the form', async () => {
    const folders = [];
    const { bridge, root } = await open_app({
      routes: {
        'GET /folders': () => folders,
        'POST /folders': ({ body }) => {
          folders.push({ id: 'f9', name: body.name });
          return { id: 'f9', name: body.name };
        },
      },
    });
    click(root.querySelector('button[aria-label="新建文件夹"]'));
    await settle();
    type_into(root.querySelector('.sidebar input[aria-label="文件夹名称"]'), ' 旅行 ');
    click(button(root.querySelector('.sidebar'), '添加'));
    await settle();
    expect(bridge.calls.find((c) => c.args.method === 'POST').args).toEqual({ method: 'POST', path: '/folders', body: { name: '旅行' } });
    expect(root.querySelector('.sidebar .folder-form')).toBe(null);
    expect([...root.querySelectorAll('.folder-link')].map((b) => b.textContent)).toEqual(['旅行']);
  });

  it('the folders page shows its tiles and the trash, and its own form', async () => {
    const { frame, root } = await open_app({ routes: { 'GET /folders': [folder] } });
    await frame.go('folders');
    await settle();
    expect([...root.querySelectorAll('.folder-tile-name')].map((e) => e.textContent)).toEqual(['工作', '回收站']);
    click(button(root.querySelector('.page-folders'), '新建文件夹'));
    await settle();
    expect(root.querySelector('.sidebar .folder-form')).toBe(null);
    expect(button(root.querySelector('.page-folders'), '创建')).toBeTruthy();
    click(root.querySelector('.folder-tile'));
    await settle();
    expect(frame.state.page).toBe('f1');
    expect(root.querySelector('.page-title').textContent).toBe('工作');
  });

  it.each([
    ['cancelled', null, []],
    ['unchanged', '工作', []],
    ['unchanged but for spaces', ' 工作 ', []],
    ['renamed', '  项目 ', [{ name: '项目' }]],
  ])('a rename %s sends %j', async (_, answer, bodies) => {
    const asked = [];
    const { bridge, frame } = await open_app({
      routes: { 'GET /folders': [folder] },
      env: {
        prompt: (message, value) => {
          asked.push([message, value]);
          return answer;
        },
      },
    });
    await rename_folder(frame, folder);
    expect(asked).toEqual([['文件夹名称', '工作']]);
    expect(bridge.calls.filter((c) => c.args.method === 'PATCH').map((c) => c.args.body)).toEqual(bodies);
  });

  it('deletes a folder through the deletion dialog and returns to the inbox', async () => {
    const { bridge, frame, root } = await open_app({ routes: { 'GET /folders': [folder] } });
    await frame.go('f1');
    await settle();
    click(button(root.querySelector('.folder-menu'), '删除文件夹'));
    await settle();
    const dialog = root.querySelector('[role="dialog"][aria-label="确认删除"]');
    expect([dialog.querySelector('.modal-title').textContent, dialog.querySelector('.modal-text').textContent]).toEqual([
      '删除文件夹？',
      '工作。删除此文件夹及其中内容，内容会移入回收站。',
    ]);
    click(button(dialog, '确认删除'));
    await settle();
    expect(bridge.api_calls()).toContain('DELETE /folders/f1');
    expect(frame.state.page).toBe('inbox');
    expect(root.querySelector('.toast').textContent).toBe('✓ 文件夹及内容已移入回收站');
  });

  it('a folder the server will not delete stays, with the reason in the deletion line', async () => {
    const { frame, root } = await open_app({
      routes: { 'GET /folders': [folder], 'DELETE /folders/f1': () => Promise.reject('文件夹不存在') },
    });
    await frame.go('f1');
    await settle();
    click(button(root.querySelector('.folder-menu'), '删除文件夹'));
    await settle();
    click(button(root.querySelector('[role="dialog"]'), '确认删除'));
    await settle();
    expect(frame.state.page).toBe('f1');
    expect(root.querySelector('.outbox-row.inline-error .outbox-title').textContent).toBe('文件夹不存在');
  });
});

describe('shares page and trash', () => {
  it('lists shares, copies a link without a doubled "/" and revokes one', async () => {
    const shares = [
      { id: 's1', token: 'tok1', protected: true, revoked: false, expires_at: kNow + 86_400 },
      { id: 's2', token: 'tok2', protected: false, revoked: true, expires_at: kNow + 86_400 },
      { id: 's3', token: 'tok3', protected: false, revoked: false, expires_at: kNow - 5 },
    ];
    const { bridge, frame, root } = await open_app({
      session: { ...kSession, server: 'https://inbox.example.com/' },
      routes: { 'GET /shares': () => shares },
    });
    await frame.go('shares');
    await settle();
    const rows = [...root.querySelectorAll('.share-row')];
    expect(rows.map((r) => r.querySelector('.share-text').textContent)).toEqual([
      `密码分享有效至 ${new Date((kNow + 86_400) * 1000).toLocaleDateString('zh-CN')}`,
      '链接分享已取消',
      '链接分享已过期',
    ]);
    expect(by_text(rows[1], '取消分享', 'button').length).toBe(0);
    expect(root.querySelector('.search-box')).toBe(null);
    click(button(rows[0], '复制链接'));
    await settle();
    expect(bridge.calls.find((c) => c.command === 'copy_value').args.text).toBe('https://inbox.example.com/s/tok1');
    click(button(rows[0], '取消分享'));
    await settle();
    expect(bridge.api_calls()).toContain('DELETE /shares/s1');
    expect(root.querySelector('.toast').textContent).toBe('✓ 分享已取消');
  });

  it('shows the empty shares page', async () => {
    const { frame, root } = await open_app();
    await frame.go('shares');
    await settle();
    expect(root.querySelector('.page-shares h3').textContent).toBe('分享你选中的内容');
  });

  it('restores an item from the trash', async () => {
    const trashed = item('i3', { deleted_at: kNow - 10 });
    const { bridge, frame, root } = await open_app({ routes: { 'GET /items': { items: [trashed], next_cursor: null } } });
    await frame.go('trash');
    await settle();
    expect(root.querySelector('.trash-note').textContent).toBe('删除的内容在这里保留 30 天，到期自动清理。');
    expect(root.querySelector('.toolbar')).toBe(null);
    click(button(root.querySelector('.item-card'), '恢复'));
    await settle();
    expect(bridge.calls.find((c) => c.args.method === 'POST').args).toEqual({ method: 'POST', path: '/trash/i3/restore', body: {} });
    expect(root.querySelector('.toast').textContent).toBe('✓ 已恢复');
  });
});
