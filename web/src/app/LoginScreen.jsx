// The sign-in screen: signing in, accepting an invitation, resetting a password.

import { useState } from 'preact/hooks';
import { bridge as default_bridge, error_message } from '../bridge.js';
import logo_url from '../assets/logo.svg';

export const kServerKey = 'server';
export const kServerSample = 'https://inbox.example.com';
export const kMinPassword = 8;

const kHeadings = { login: '连接你的空间', register: '接受邀请', reset: '重置密码' };
const kSubmit = { login: '登录', register: '创建账号', reset: '设置新密码' };
const kBusy = '连接中…';
const kBackToLogin = '返回登录';

function stored_server(storage) {
  try {
    return (storage && storage.getItem(kServerKey)) || '';
  } catch {
    return '';
  }
}

function default_storage() {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

/**
 * @param {{
 *   on_connected: (session: object) => unknown,
 *   bridge?: import('../bridge.js').Bridge,
 *   storage?: Storage | null,
 * }} props
 */
export function LoginScreen({ on_connected, bridge = default_bridge, storage = default_storage() }) {
  const [server, set_server] = useState(() => stored_server(storage));
  const [username, set_username] = useState('');
  const [password, set_password] = useState('');
  const [invite, set_invite] = useState('');
  const [reset_token, set_reset_token] = useState('');
  const [mode, set_mode] = useState('login');
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState('');

  const switch_to = (next) => {
    set_mode(next);
    set_error('');
  };

  const submit = async (event) => {
    event.preventDefault();
    set_busy(true);
    set_error('');
    try {
      const session = await bridge.invoke_command('connect', {
        server,
        username: mode === 'reset' ? '' : username,
        password,
        invite: mode === 'register' ? invite : '',
        resetToken: mode === 'reset' ? reset_token : '',
        mode,
      });
      try {
        if (storage) storage.setItem(kServerKey, server);
      } catch {
        // A full or unavailable storage only costs the prefilled address.
      }
      set_password('');
      await on_connected(session);
    } catch (failure) {
      set_error(error_message(failure));
    } finally {
      set_busy(false);
    }
  };

  return (
    <main class="login-page">
      <section class="login-intro" aria-label="Vessly">
        <img class="login-logo" src={logo_url} width="64" height="64" alt="" />
        <p class="login-eyebrow">VESSLY</p>
        <h1 class="login-title">
          从这台，
          <br />
          到你的每一台。
        </h1>
        <p class="login-text">文字、截图和文件，随手发送，随时取用。</p>
        <p class="login-note">你的设备 · 你的服务器</p>
      </section>

      <form class="login-card" onSubmit={submit}>
        <h2>{kHeadings[mode]}</h2>
        <p class="login-hint">输入你部署的服务器地址。</p>

        <label class="field">
          <span>服务器</span>
          <input
            name="server"
            type="url"
            required
            placeholder={kServerSample}
            value={server}
            onInput={(e) => set_server(e.currentTarget.value)}
          />
        </label>

        {mode !== 'reset' && (
          <label class="field">
            <span>用户名</span>
            <input
              name="username"
              required
              autocomplete="username"
              value={username}
              onInput={(e) => set_username(e.currentTarget.value)}
            />
          </label>
        )}

        <label class="field">
          <span>{mode === 'reset' ? '新密码' : '密码'}</span>
          <input
            name="password"
            type="password"
            required
            minLength={kMinPassword}
            autocomplete={mode === 'login' ? 'current-password' : 'new-password'}
            value={password}
            onInput={(e) => set_password(e.currentTarget.value)}
          />
        </label>

        {mode === 'register' && (
          <label class="field">
            <span>邀请凭证</span>
            <input
              name="invite"
              required
              autocomplete="off"
              value={invite}
              onInput={(e) => set_invite(e.currentTarget.value)}
            />
          </label>
        )}

        {mode === 'reset' && (
          <label class="field">
            <span>重置凭证</span>
            <input
              name="resetToken"
              required
              autocomplete="off"
              value={reset_token}
              onInput={(e) => set_reset_token(e.currentTarget.value)}
            />
          </label>
        )}

        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}

        <button class="primary login-submit" type="submit" disabled={busy}>
          {busy ? kBusy : kSubmit[mode]}
        </button>

        <div class="login-links">
          <button
            type="button"
            class="link"
            onClick={() => switch_to(mode === 'register' ? 'login' : 'register')}
          >
            {mode === 'register' ? kBackToLogin : '使用邀请注册'}
          </button>
          <button
            type="button"
            class="link"
            onClick={() => switch_to(mode === 'reset' ? 'login' : 'reset')}
          >
            {mode === 'reset' ? kBackToLogin : '重置密码'}
          </button>
        </div>
      </form>
    </main>
  );
}
