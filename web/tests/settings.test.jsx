import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { AppShell } from '../src/app/AppShell.jsx';
import { Frame } from '../src/app/frame.js';
import { AccountAdminSection, AccountDevicesSection, kResetUnconfirmed } from '../src/app/SettingsPage.jsx';
import { clean_device_name, is_protected, reset_password_valid, usage_text } from '../src/app/settings.js';
import { deferred, fake_bridge, fake_env, kSession } from './support/fakes.js';
import { button, by_text, click, field, mounted_views, settle, type_into } from './support/dom.js';

const views = mounted_views();

const kAdmin = { ...kSession, user: { id: 'u1', username: 'mei', admin: true, enabled: true } };

describe('device names', () => {
  const emoji = '🦊';
  it.each([
    ['a plain name', '书房电脑', '书房电脑'],
    ['spaces around it', '  客厅  ', '客厅'],
    ['64 emoji (128 UTF-16 units)', emoji.repeat(64), emoji.repeat(64)],
    ['65 emoji', emoji.repeat(65), null],
    ['64 letters after trimming', ` ${'a'.repeat(64)} `, 'a'.repeat(64)],
    ['only spaces', '   ', null],
    ['empty', '', null],
    ['a tab inside', 'a\tb', null],
    ['a line feed inside', 'a\nb', null],
    ['DEL', 'a\u007fb', null],
    ['a C1 control (U+0085)', 'a\u0085b', null],
    ['U+00A0 inside is no control', 'a\u00a0b', 'a\u00a0b'],
  ])('%s', (_, draft, saved) => {
    expect(clean_device_name(draft)).toBe(saved);
  });
});

describe('accounts an administrator may not touch', () => {
  const admin = (id, enabled = true) => ({ id, username: id, admin: true, enabled });
  const user = (id, enabled = true) => ({ id, username: id, admin: false, enabled });
  it.each([
    ['the own account', [admin('u1'), admin('u2')], 'u1', true],
    ['one of two enabled administrators', [admin('u1'), admin('u2')], 'u2', false],
    ['the only enabled administrator (listed by another)', [admin('u1', false), admin('u2'), user('u3')], 'u2', true],
    ['a disabled administrator beside the only enabled one', [admin('u1'), admin('u4', false)], 'u4', false],
    ['an ordinary account', [admin('u1'), user('u3')], 'u3', false],
  ])('%s', (_, accounts, id, protected_) => {
    const account = accounts.find((entry) => entry.id === id);
    expect(is_protected(account, 'u1', accounts)).toBe(protected_);
  });
});

describe('reset passwords', () => {
  it.each([
    ['8 characters typed twice', 'abcdefgh', 'abcdefgh', true],
    ['7 characters', 'abcdefg', 'abcdefg', false],
    ['a different confirmation', 'abcdefgh', 'abcdefgi', false],
    ['1,023 bytes (341 CJK characters)', '密'.repeat(341), '密'.repeat(341), true],
    ['1,026 bytes (342 CJK characters)', '密'.repeat(342), '密'.repeat(342), false],
    ['1,024 bytes of ASCII', 'a'.repeat(1024), 'a'.repeat(1024), true],
    ['1,025 bytes of ASCII', 'a'.repeat(1025), 'a'.repeat(1025), false],
  ])('%s', (_, password, confirmation, valid) => {
    expect(reset_password_valid(password, confirmation)).toBe(valid);
  });
});

describe('storage use', () => {
  it.each([
    [{ used_bytes: 1_234_567_890, free_bytes: 45_650_000_000 }, '已保存 1.23 GB · 服务器可用 45.6 GB'],
    [{ used_bytes: 0, free_bytes: 0 }, '已保存 0.00 GB · 服务器可用 0.0 GB'],
  ])('%j reads %s', (usage, text) => {
    expect(usage_text(usage)).toBe(text);
  });
});

async function open_settings(handlers = {}, session = kSession) {
  const settings = { notifications: true, shortcut_enabled: false, autostart: false };
  const bridge = fake_bridge({
    initialize: () => session,
    get_settings: () => ({ ...settings }),
    set_setting: ({ key, value }) => {
      settings[key] = value;
      return { ...settings };
    },
    get_device_info: () => ({ device_id: 'd-own' }),
    ...handlers,
  });
  bridge.routes['GET /usage'] = { used_bytes: 2_500_000_000, free_bytes: 10_000_000_000 };
  bridge.routes['GET /devices'] = [];
  bridge.routes['GET /admin/users'] = [];
  const frame = new Frame(bridge, fake_env());
  views.mount(<AppShell frame={frame} />);
  await settle();
  await frame.go('settings');
  await settle();
  return { bridge, frame, root: views.current.container, settings };
}

function switch_of(root, label) {
  const row = [...root.querySelectorAll('.switch-row')].find((r) => r.querySelector('strong').textContent === label);
  return row.querySelector('input');
}

describe('the switches', () => {
  it('reads the switches and the usage, and saves a change', async () => {
    const { bridge, root, settings } = await open_settings();
    expect(root.querySelector('.usage-line').textContent).toBe('已保存 2.50 GB · 服务器可用 10.0 GB');
    const autostart = switch_of(root, '开机启动');
    expect(autostart.checked).toBe(false);
    autostart.checked = true;
    autostart.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(bridge.calls.find((c) => c.command === 'set_setting').args).toEqual({ key: 'autostart', value: true });
    expect(settings.autostart).toBe(true);
    expect(root.querySelector('.page-settings > .settings-message').textContent).toBe('设置已保存');
  });

  it('a refused change shows why and takes the switches from the native side again', async () => {
    const { root } = await open_settings({
      set_setting: () => {
        throw '无法更新开机启动';
      },
    });
    const autostart = switch_of(root, '开机启动');
    autostart.checked = true;
    autostart.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(root.querySelector('.page-settings > .inline-error').textContent).toBe('无法更新开机启动');
    expect(switch_of(root, '开机启动').checked).toBe(false);
  });
});

describe('the account devices', () => {
  const devices = [
    { device_id: 'd-own', name: '书房', platform: 'linux', last_seen_at: 1, online: true, authorized: true },
    { device_id: 'd-two', name: '', platform: 'android', last_seen_at: 1, online: false, authorized: false },
    { device_id: 'd-old', name: '', platform: null, os_version: null, app_version: null, last_seen_at: null, online: false },
  ];

  function open_section(routes = {}) {
    const bridge = fake_bridge({ get_device_info: () => ({ device_id: 'd-own' }) });
    bridge.routes['GET /devices'] = devices;
    Object.assign(bridge.routes, routes);
    views.mount(<AccountDevicesSection bridge={bridge} account_key="s:u1" />);
    return { bridge, root: views.current.container };
  }

  it('shows one form per reported device and folds the history ones', async () => {
    const { root } = open_section();
    await settle();
    const forms = [...root.querySelectorAll('.account-devices > .device-forms .device-form')];
    expect(forms.map((f) => f.querySelector('.device-form-head').textContent)).toEqual(['书房本机', '设备 d-two']);
    expect(forms[1].textContent).toContain('Android · 离线 · 授权已失效');
    expect(root.querySelector('.history-registrations summary').textContent).toBe('历史登记（1）');
  });

  it('saves a trimmed name, refuses 65 code points and keeps the draft when the server fails', async () => {
    let fail = false;
    const { bridge, root } = open_section({
      'PATCH /devices/d-two/profile': ({ body }) => (fail ? Promise.reject('down') : { ...devices[1], name: body.name }),
    });
    await settle();
    const input = () => root.querySelector('input[aria-label="设备名称 设备 d-two"]');
    const save = () => root.querySelector('button[aria-label="保存设备名称 设备 d-two"]');
    expect(save().disabled).toBe(true);

    type_into(input(), '🦊'.repeat(65));
    click(save());
    await settle();
    expect(root.querySelector('.device-form .inline-error, .device-forms .inline-error').textContent).toBe('设备名称应为 1 至 64 个字符');
    expect(bridge.api_calls().filter((c) => c.startsWith('PATCH'))).toEqual([]);

    fail = true;
    type_into(input(), '  客厅平板 ');
    click(save());
    await settle();
    expect(by_text(root, '保存失败，名称已保留，请重试。', '.inline-error').length).toBe(1);
    expect(input().value).toBe('  客厅平板 ');

    fail = false;
    click(save());
    await settle();
    expect(bridge.calls.filter((c) => c.args.method === 'PATCH').map((c) => c.args.body)).toEqual([{ name: '客厅平板' }, { name: '客厅平板' }]);
    expect(root.querySelector('input[aria-label="设备名称 客厅平板"]').value).toBe('客厅平板');
    expect(root.querySelector('.account-devices .settings-message').textContent).toBe('设备名称已保存');
  });
});

describe('administration', () => {
  const accounts = [
    { id: 'u1', username: 'mei', admin: true, enabled: true },
    { id: 'u2', username: 'tao', admin: false, enabled: true },
    { id: 'u3', username: 'lin', admin: true, enabled: false },
  ];

  function open_admin(routes = {}, session = kAdmin) {
    const bridge = fake_bridge({ copy_value: () => null });
    bridge.routes['GET /admin/users'] = accounts.map((a) => ({ ...a }));
    Object.assign(bridge.routes, routes);
    views.mount(<AccountAdminSection bridge={bridge} session={session} session_key={`s\u0000${session.user.id}\u00001`} />);
    return { bridge, root: views.current.container };
  }

  function actions_of(root, name) {
    return root.querySelector(`[aria-label="${name} 的账号操作"]`);
  }

  it('shows nothing to an account that is not an administrator', async () => {
    const { bridge, root } = open_admin({}, kSession);
    await settle();
    expect(root.textContent).toBe('');
    expect(bridge.api_calls()).toEqual([]);
  });

  it('offers no actions on the own account and protects the only enabled administrator', async () => {
    const { root } = open_admin();
    await settle();
    const rows = [...root.querySelectorAll('.account-row')].map((r) => r.querySelector('.account-row-text').textContent);
    expect(rows).toEqual(['mei（你）管理员 · 已启用', 'tao普通账号 · 已启用', 'lin管理员 · 已停用']);
    expect(actions_of(root, 'mei')).toBe(null);
    expect(button(actions_of(root, 'tao'), '删除账号').disabled).toBe(false);
    expect(button(actions_of(root, 'lin'), '启用').disabled).toBe(false);
  });

  it.each([
    ['the server set the password', { password_reset: true }, 'tao 的密码已重置，旧登录和设备信任已失效。', null],
    [
      'the server answered a reset token',
      { token: 'rt-123' },
      'tao 的新密码尚未设置。服务器返回了重置凭证，1 小时内有效，请让对方通过登录页的重置密码入口设置密码。旧登录已失效。',
      'rt-123',
    ],
  ])('a password reset where %s', async (_, reply, message, token) => {
    const { bridge, root } = open_admin({ 'POST /admin/users/u2/reset': reply });
    await settle();
    click(button(actions_of(root, 'tao'), '重置密码'));
    await settle();
    const dialog = root.querySelector('[role="dialog"]');
    expect(dialog.getAttribute('aria-label')).toBe('重置密码 tao');
    expect(document.activeElement).toBe(field(dialog, '新密码'));
    const confirm = button(dialog, '确认重置');
    type_into(field(dialog, '新密码'), 'new-secret-1');
    expect(confirm.disabled).toBe(true);
    type_into(field(dialog, '确认新密码'), 'new-secret-1');
    expect(confirm.disabled).toBe(false);
    click(confirm);
    await settle();
    expect(bridge.calls.find((c) => c.args.method === 'POST').args).toEqual({
      method: 'POST',
      path: '/admin/users/u2/reset',
      body: { password: 'new-secret-1' },
    });
    expect(root.querySelector('[role="dialog"]')).toBe(null);
    expect(root.querySelector('.account-admin .settings-message').textContent).toBe(message);
    const secret = root.querySelector('input[readonly]');
    expect(secret ? secret.value : null).toBe(token);
  });

  it('a reset the server does not confirm keeps the dialog open with the reason', async () => {
    const { root } = open_admin({ 'POST /admin/users/u2/reset': {} });
    await settle();
    click(button(actions_of(root, 'tao'), '重置密码'));
    await settle();
    const dialog = root.querySelector('[role="dialog"]');
    type_into(field(dialog, '新密码'), 'new-secret-1');
    type_into(field(dialog, '确认新密码'), 'new-secret-1');
    click(button(dialog, '确认重置'));
    await settle();
    expect(root.querySelector('[role="dialog"] .inline-error').textContent).toBe(kResetUnconfirmed);
  });

  it('disables, enables and deletes accounts, changing the list only after the server', async () => {
    const gate = deferred();
    const { bridge, root } = open_admin({ 'DELETE /admin/users/u2': () => gate.promise });
    await settle();
    click(button(actions_of(root, 'tao'), '停用'));
    await settle();
    expect(root.querySelector('[role="dialog"] .modal-text').textContent).toBe(
      '停用 tao 后，对方将无法登录，现有登录、设备信任和分享访问会失效。已保存的数据会保留，可稍后重新启用账号。',
    );
    click(button(root.querySelector('[role="dialog"]'), '确认停用'));
    await settle();
    expect(root.querySelector('.account-admin .settings-message').textContent).toBe('tao 已停用。');
    expect(button(actions_of(root, 'tao'), '启用')).toBeTruthy();

    click(button(actions_of(root, 'tao'), '删除账号'));
    await settle();
    click(button(root.querySelector('[role="dialog"]'), '确认删除'));
    await settle();
    // While it runs the row stays, its actions disabled, and Escape does not close the dialog.
    expect(button(root.querySelector('[role="dialog"]'), '处理中…').disabled).toBe(true);
    root.querySelector('[role="dialog"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await settle();
    expect(root.querySelector('[role="dialog"]')).not.toBe(null);
    expect(button(actions_of(root, 'tao'), '重置密码').disabled).toBe(true);
    gate.resolve(null);
    await settle();
    expect(actions_of(root, 'tao')).toBe(null);
    expect(root.querySelector('.account-admin .settings-message').textContent).toBe('tao 的账号及其数据已永久删除。');
    expect(bridge.calls.filter((c) => c.args.method === 'PATCH').map((c) => [c.args.path, c.args.body])).toEqual([
      ['/admin/users/u2', { enabled: false }],
    ]);
  });

  it('makes an invitation and copies it', async () => {
    const { bridge, root } = open_admin({ 'POST /admin/invites': { token: 'inv-42', expires_at: 1 } });
    await settle();
    click(button(root, '生成邀请'));
    await settle();
    expect(field(root, '邀请凭证').value).toBe('inv-42');
    expect(root.querySelector('.account-admin .settings-message').textContent).toBe('邀请凭证已生成，7 天内有效，仅可使用一次。');
    click(button(root, '复制邀请凭证'));
    await settle();
    expect(bridge.calls.find((c) => c.command === 'copy_value').args).toEqual({ text: 'inv-42' });
    expect(root.querySelector('.account-admin .settings-message').textContent).toBe('邀请凭证已复制。');
  });

  it('drops the answers of an earlier sign-in', async () => {
    const slow = deferred();
    const bridge = fake_bridge();
    bridge.routes['GET /admin/users'] = () => slow.promise;
    views.mount(<AccountAdminSection bridge={bridge} session={kAdmin} session_key="a" />);
    await settle();
    bridge.routes['GET /admin/users'] = [{ id: 'u9', username: 'new', admin: false, enabled: true }];
    // The same section, drawn again for the next sign-in.
    act(() => render(<AccountAdminSection bridge={bridge} session={kAdmin} session_key="b" />, views.current.container));
    await settle();
    slow.resolve(accounts);
    await settle();
    expect([...views.current.container.querySelectorAll('.account-row strong')].map((e) => e.textContent)).toEqual(['new']);
  });
});

describe('the settings page in the frame', () => {
  it.each([
    ['an administrator', kAdmin, true],
    ['an ordinary account', kSession, false],
  ])('shows the accounts section to %s: %s', async (_, session, shown) => {
    const { bridge, root } = await open_settings({}, session);
    expect(Boolean(root.querySelector('.account-admin'))).toBe(shown);
    expect(bridge.api_calls().includes('GET /admin/users')).toBe(shown);
  });
});
