import { afterEach, describe, expect, it } from 'vitest';
import { LoginScreen } from '../src/app/LoginScreen.jsx';
import { deferred, fake_bridge, kSession, memory_storage } from './support/fakes.js';
import { button, click, field, mount, settle, type_into } from './support/dom.js';

let view = null;
afterEach(() => {
  if (view) view.unmount();
  view = null;
});

function open(handlers = {}, storage = memory_storage()) {
  const bridge = fake_bridge(handlers);
  const connected = [];
  view = mount(
    <LoginScreen bridge={bridge} storage={storage} on_connected={(s) => connected.push(s)} />,
  );
  return { bridge, connected, storage, root: view.container };
}

function captions(root) {
  return [...root.querySelectorAll('label > span')].map((el) => el.textContent);
}

describe('sign-in screen', () => {
  it('shows the introduction beside the form', () => {
    const { root } = open();
    const intro = root.querySelector('.login-intro');
    expect(intro.querySelector('img').getAttribute('width')).toBe('64');
    expect(intro.querySelector('img').getAttribute('height')).toBe('64');
    expect(intro.querySelector('.login-eyebrow').textContent).toBe('VESSLY');
    const title = intro.querySelector('h1');
    expect(title.textContent).toBe('从这台，到你的每一台。');
    expect(title.querySelector('br')).not.toBe(null);
    expect(intro.textContent).toContain('文字、截图和文件，随手发送，随时取用。');
    expect(intro.textContent).toContain('你的设备 · 你的服务器');
  });

  it.each([
    {
      mode: 'login',
      reach: [],
      heading: '连接你的空间',
      fields: ['服务器', '用户名', '密码'],
      submit: '登录',
      links: ['使用邀请注册', '重置密码'],
      autocomplete: 'current-password',
    },
    {
      mode: 'register',
      reach: ['使用邀请注册'],
      heading: '接受邀请',
      fields: ['服务器', '用户名', '密码', '邀请凭证'],
      submit: '创建账号',
      links: ['返回登录', '重置密码'],
      autocomplete: 'new-password',
    },
    {
      mode: 'reset',
      reach: ['重置密码'],
      heading: '重置密码',
      fields: ['服务器', '新密码', '重置凭证'],
      submit: '设置新密码',
      links: ['使用邀请注册', '返回登录'],
      autocomplete: 'new-password',
    },
  ])('$mode mode shows its heading, fields and buttons', ({ reach, heading, fields, submit, links, autocomplete }) => {
    const { root } = open();
    for (const text of reach) click(button(root, text));

    expect(root.querySelector('form h2').textContent).toBe(heading);
    expect(root.querySelector('form').textContent).toContain('输入你部署的服务器地址。');
    expect(captions(root)).toEqual(fields);
    expect(root.querySelector('button[type=submit]').textContent).toBe(submit);
    expect([...root.querySelectorAll('button.link')].map((b) => b.textContent)).toEqual(links);

    const server = field(root, '服务器');
    expect(server.type).toBe('url');
    expect(server.required).toBe(true);
    expect(server.placeholder).toMatch(/^https:\/\//);

    const password = root.querySelector('input[name=password]');
    expect(password.type).toBe('password');
    expect(password.required).toBe(true);
    expect(password.minLength).toBe(8);
    expect(password.getAttribute('autocomplete')).toBe(autocomplete);

    for (const caption of fields) expect(field(root, caption).required).toBe(true);
  });

  it('the link buttons switch back to sign-in', () => {
    const { root } = open();
    click(button(root, '使用邀请注册'));
    click(button(root, '返回登录'));
    expect(root.querySelector('form h2').textContent).toBe('连接你的空间');
    click(button(root, '重置密码'));
    click(button(root, '返回登录'));
    expect(root.querySelector('form h2').textContent).toBe('连接你的空间');
  });

  it('offers the server address of the last successful sign-in', () => {
    const { root } = open({}, memory_storage({ server: 'https://home.example.net' }));
    expect(field(root, '服务器').value).toBe('https://home.example.net');
  });
});

describe('submitting', () => {
  it.each([
    ['a password of 7 characters', { password: '1234567' }, false],
    ['a password of 8 characters', { password: '12345678' }, true],
    ['a server that is no URL', { server: 'inbox.example.com' }, false],
    ['no user name', { username: '' }, false],
  ])('the form refuses to send %s unless it is valid', async (_, change, sent) => {
    const { bridge, root } = open({ connect: () => kSession });
    const values = { server: 'https://inbox.example.com', username: 'mei', password: 'correct horse', ...change };
    type_into(field(root, '服务器'), values.server);
    type_into(field(root, '用户名'), values.username);
    type_into(field(root, '密码'), values.password);
    click(root.querySelector('button[type=submit]'));
    await settle();
    expect(bridge.calls.length).toBe(sent ? 1 : 0);
  });

  it('in register mode the invitation is required', async () => {
    const { bridge, root } = open({ connect: () => kSession });
    click(button(root, '使用邀请注册'));
    type_into(field(root, '服务器'), 'https://inbox.example.com');
    type_into(field(root, '用户名'), 'mei');
    type_into(field(root, '密码'), 'correct horse');
    click(root.querySelector('button[type=submit]'));
    await settle();
    expect(bridge.calls).toEqual([]);

    type_into(field(root, '邀请凭证'), 'INV-1');
    click(root.querySelector('button[type=submit]'));
    await settle();
    expect(bridge.calls.map((c) => [c.args.mode, c.args.invite])).toEqual([['register', 'INV-1']]);
  });

  it('sends all six fields, emptying those the mode does not use', async () => {
    const { bridge, root } = open({ connect: () => kSession });
    type_into(field(root, '服务器'), 'https://inbox.example.com');
    type_into(field(root, '用户名'), 'mei');
    type_into(field(root, '密码'), 'correct horse');
    click(button(root, '使用邀请注册'));
    type_into(field(root, '邀请凭证'), 'INV-1');
    click(button(root, '返回登录'));
    click(button(root, '重置密码'));
    type_into(field(root, '重置凭证'), 'RST-9');
    click(root.querySelector('button[type=submit]'));
    await settle();

    expect(bridge.calls.map((c) => c.args)).toEqual([
      {
        server: 'https://inbox.example.com',
        username: '',
        password: 'correct horse',
        invite: '',
        resetToken: 'RST-9',
        mode: 'reset',
      },
    ]);
  });

  it('on success remembers the server, empties the password and hands the session on', async () => {
    const { bridge, connected, storage, root } = open({ connect: () => kSession });
    type_into(field(root, '服务器'), 'https://inbox.example.com');
    type_into(field(root, '用户名'), 'mei');
    type_into(field(root, '密码'), 'correct horse');
    click(root.querySelector('button[type=submit]'));
    await settle();

    expect(bridge.calls[0]).toEqual({
      command: 'connect',
      args: {
        server: 'https://inbox.example.com',
        username: 'mei',
        password: 'correct horse',
        invite: '',
        resetToken: '',
        mode: 'login',
      },
    });
    expect(storage.getItem('server')).toBe('https://inbox.example.com');
    expect(field(root, '密码').value).toBe('');
    expect(connected).toEqual([kSession]);
  });

  it('is busy while connecting and shows the failure text afterwards', async () => {
    const answer = deferred();
    const { connected, storage, root } = open({ connect: () => answer.promise });
    type_into(field(root, '服务器'), 'https://inbox.example.com');
    type_into(field(root, '用户名'), 'mei');
    type_into(field(root, '密码'), 'wrong password');
    click(root.querySelector('button[type=submit]'));
    await settle();

    const submit = root.querySelector('button[type=submit]');
    expect(submit.textContent).toBe('连接中…');
    expect(submit.disabled).toBe(true);

    answer.reject('用户名或密码错误');
    await settle();
    expect(submit.textContent).toBe('登录');
    expect(submit.disabled).toBe(false);
    expect(root.querySelector('[role=alert]').textContent).toBe('用户名或密码错误');
    expect(field(root, '密码').value).toBe('wrong password');
    expect(storage.getItem('server')).toBe(null);
    expect(connected).toEqual([]);

    click(button(root, '使用邀请注册'));
    expect(root.querySelector('[role=alert]')).toBe(null);
  });
});
