// The settings page: this device's switches, the account's devices and their
// names, the storage used, sign-out, and for administrators the invitations
// and the other accounts.

import { useEffect, useRef, useState } from 'preact/hooks';
import { error_message } from '../bridge.js';
import { device_display_name, platform_label, presence_label, split_registered } from './devices.js';
import { path_segment } from './lists.js';
import { Modal } from './Modal.jsx';
import {
  clean_device_name,
  is_protected,
  kBadDeviceName,
  kPasswordMinChars,
  reset_password_valid,
  usage_text,
} from './settings.js';

export const kSettingSaved = '设置已保存';
export const kDevicesUnreadable = '暂时无法读取账号设备，请重试。';
export const kNameSaved = '设备名称已保存';
export const kNameNotSaved = '保存失败，名称已保留，请重试。';
export const kInvalidResetPassword = '请输入至少 8 个字符的新密码，并确认两次输入一致。';
export const kResetUnconfirmed = '服务器未确认新密码设置成功，请检查操作结果后重试。';
export const kInviteMade = '邀请凭证已生成，7 天内有效，仅可使用一次。';

/** Answers count only while the component lives and its generation is unchanged. */
function use_generation() {
  const state = useRef({ generation: 0, alive: true });
  useEffect(() => {
    state.current.alive = true;
    return () => {
      state.current.alive = false;
      state.current.generation += 1;
    };
  }, []);
  return state.current;
}

function Switch({ label, hint, checked, disabled, on_change }) {
  return (
    <label class="switch-row">
      <span class="switch-text">
        <strong>{label}</strong>
        <small class="muted">{hint}</small>
      </span>
      <input
        type="checkbox"
        role="switch"
        class="switch"
        checked={checked}
        disabled={disabled}
        aria-checked={checked ? 'true' : 'false'}
        onChange={(event) => on_change(event.currentTarget.checked)}
      />
    </label>
  );
}

// ---- the account's devices ---------------------------------------------------

export function AccountDevicesSection({ bridge, account_key }) {
  const runs = use_generation();
  const [state, set_state] = useState(() => ({
    devices: [],
    drafts: {},
    saving: {},
    errors: {},
    loading: false,
    error: '',
    own_id: null,
    message: '',
  }));
  const current = useRef(state);
  current.current = state;
  const reading = useRef(false);

  const update = (generation, key, patch) => {
    if (!runs.alive || runs.generation !== generation || key !== account_key) return;
    set_state((old) => ({ ...old, ...(typeof patch === 'function' ? patch(old) : patch) }));
  };

  const read = async () => {
    if (reading.current) return;
    reading.current = true;
    const generation = runs.generation;
    const key = account_key;
    update(generation, key, { loading: true, error: '' });
    try {
      const reply = await bridge.call_api('GET', '/devices');
      const devices = Array.isArray(reply) ? reply : [];
      const drafts = {};
      for (const device of devices) drafts[device.device_id] = device_display_name(device);
      update(generation, key, { devices, drafts });
    } catch {
      update(generation, key, { error: kDevicesUnreadable });
    } finally {
      if (runs.generation === generation) reading.current = false;
      update(generation, key, { loading: false });
    }
  };

  useEffect(() => {
    runs.generation += 1;
    reading.current = false;
    set_state({ devices: [], drafts: {}, saving: {}, errors: {}, loading: false, error: '', own_id: null, message: '' });
    if (!account_key) return;
    const generation = runs.generation;
    read();
    bridge
      .invoke_command('get_device_info')
      .then((info) => {
        if (info && typeof info.device_id === 'string') update(generation, account_key, { own_id: info.device_id });
      })
      .catch(() => {});
  }, [account_key]);

  const save_name = async (device) => {
    const id = device.device_id;
    if (current.current.saving[id]) return;
    const generation = runs.generation;
    const key = account_key;
    const name = clean_device_name(current.current.drafts[id]);
    if (name === null) {
      update(generation, key, (old) => ({ errors: { ...old.errors, [id]: kBadDeviceName }, message: '' }));
      return;
    }
    update(generation, key, (old) => ({
      saving: { ...old.saving, [id]: true },
      errors: { ...old.errors, [id]: '' },
      message: '',
    }));
    try {
      await bridge.call_api('PATCH', `/devices/${path_segment(id)}/profile`, { name });
      update(generation, key, (old) => ({
        devices: old.devices.map((entry) => (entry.device_id === id ? { ...entry, name } : entry)),
        drafts: { ...old.drafts, [id]: name },
        message: kNameSaved,
      }));
    } catch {
      update(generation, key, (old) => ({ errors: { ...old.errors, [id]: kNameNotSaved } }));
    } finally {
      update(generation, key, (old) => ({ saving: { ...old.saving, [id]: false } }));
    }
  };

  const any_saving = Object.values(state.saving).some(Boolean);
  const { shown, history } = split_registered(state.devices, state.own_id, new Set());
  const form = (device) => {
    const id = device.device_id;
    const name = device_display_name(device);
    const draft = state.drafts[id] ?? name;
    const saving = Boolean(state.saving[id]);
    return (
      <form
        class="device-form"
        key={id}
        onSubmit={(event) => {
          event.preventDefault();
          save_name(device);
        }}
      >
        <div class="device-form-head">
          <strong>{name}</strong>
          {id === state.own_id && <span class="device-state">本机</span>}
        </div>
        <p class="muted">
          {`${platform_label(device.platform)} · ${presence_label(device)}`}
          {device.authorized === false && ' · 授权已失效'}
        </p>
        <label class="field">
          <span>设备名称</span>
          <input
            type="text"
            aria-label={`设备名称 ${name}`}
            value={draft}
            onInput={(event) => {
              const value = event.currentTarget.value;
              set_state((old) => ({ ...old, drafts: { ...old.drafts, [id]: value } }));
            }}
          />
        </label>
        <button type="submit" class="secondary" aria-label={`保存设备名称 ${name}`} disabled={saving || draft === name}>
          {saving ? '保存中…' : '保存名称'}
        </button>
        <p class="device-id muted">{id}</p>
        {state.errors[id] && (
          <p class="inline-error" role="alert">
            {state.errors[id]}
          </p>
        )}
      </form>
    );
  };
  return (
    <section class="settings-section card account-devices">
      <div class="section-head">
        <h3>账号设备</h3>
        <button type="button" class="secondary" disabled={state.loading || any_saving} onClick={read}>
          刷新设备
        </button>
      </div>
      <p class="muted">名称会同步到同一账号的设备。在线仅表示最近上报，直连状态请在设备页查看。</p>
      {state.loading && <p class="muted">正在读取设备…</p>}
      {state.error && (
        <p class="inline-error" role="alert">
          {state.error}
        </p>
      )}
      {shown.length > 0 && <div class="device-forms">{shown.map(form)}</div>}
      {shown.length === 0 && !state.loading && !state.error && (
        <p class="muted">暂无已上报的设备，联网后会自动登记本机。</p>
      )}
      {history.length > 0 && (
        <details class="history-registrations">
          <summary>{`历史登记（${history.length}）`}</summary>
          <p class="muted">这些是旧版本或过去安装留下的登记，尚无设备信息上报，不代表当前在线的设备。</p>
          <div class="device-forms">{history.map(form)}</div>
        </details>
      )}
      {state.message && (
        <p class="settings-message" role="status">
          {state.message}
        </p>
      )}
    </section>
  );
}

// ---- administration ----------------------------------------------------------

const kDialogTitles = { reset: '重置密码', delete: '删除账号', disable: '停用账号', enable: '启用账号' };
const kConfirmTexts = { reset: '确认重置', delete: '确认删除', disable: '确认停用', enable: '确认启用' };
const kAdminFocusable = 'button:not([disabled]), input:not([disabled])';

function dialog_text(action, name) {
  switch (action) {
    case 'reset':
      return '设置新密码后，此账号的所有旧登录和设备信任都会失效。请通过可信方式告知对方新密码。';
    case 'delete':
      return `将永久删除 ${name} 的账号、全部内容、文件夹、上传与设备记录，并使其所有分享链接失效。此操作无法撤销。`;
    case 'disable':
      return `停用 ${name} 后，对方将无法登录，现有登录、设备信任和分享访问会失效。已保存的数据会保留，可稍后重新启用账号。`;
    default:
      return `启用 ${name} 后，对方可以使用当前密码重新登录。`;
  }
}

function PasswordField({ label, name, value, disabled, on_input }) {
  return (
    <label class="field">
      <span>{label}</span>
      <input
        type="password"
        name={name}
        autocomplete="new-password"
        minLength={kPasswordMinChars}
        value={value}
        disabled={disabled}
        onInput={(event) => on_input(event.currentTarget.value)}
      />
    </label>
  );
}

function AdminDialog({ dialog, running, password, confirmation, error, on_password, on_confirmation, on_cancel, on_confirm }) {
  const { action, account } = dialog;
  const title = `${kDialogTitles[action]} ${account.username}`;
  const reset = action === 'reset';
  const blocked = running || (reset && !reset_password_valid(password, confirmation));
  return (
    <Modal
      label={title}
      class="admin-dialog"
      focusable={kAdminFocusable}
      on_escape={() => {
        if (!running) on_cancel();
      }}
    >
      <form
        onSubmit={(event) => {
          event.preventDefault();
          on_confirm();
        }}
      >
        <h2 class="modal-title">{title}</h2>
        <p class="modal-text">{dialog_text(action, account.username)}</p>
        {reset && (
          <>
            <PasswordField label="新密码" name="new-password" value={password} disabled={running} on_input={on_password} />
            <PasswordField
              label="确认新密码"
              name="confirm-password"
              value={confirmation}
              disabled={running}
              on_input={on_confirmation}
            />
            <p class="muted">至少 8 个字符。不会显示或读取原密码。</p>
          </>
        )}
        {error && (
          <p class="inline-error" role="alert">
            {error}
          </p>
        )}
        <div class="modal-actions">
          <button type="button" class="secondary" disabled={running} onClick={on_cancel}>
            取消
          </button>
          <button type="submit" class={action === 'delete' ? 'danger-button' : 'primary'} disabled={blocked}>
            {running ? '处理中…' : kConfirmTexts[action]}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function empty_admin() {
  return {
    accounts: [],
    loaded: false,
    loading: false,
    list_error: '',
    action_error: '',
    message: '',
    invite: '',
    inviting: false,
    running: [],
    dialog: null,
    password: '',
    confirmation: '',
    dialog_error: '',
    reset_result: null,
  };
}

/**
 * For administrators. `session_key` names the sign-in (server, user id and
 * the frame's epoch); a new one starts everything afresh.
 */
export function AccountAdminSection({ bridge, session, session_key }) {
  const runs = use_generation();
  const [state, set_state] = useState(empty_admin);
  const current = useRef(state);
  current.current = state;
  const admin = Boolean(session && session.user && session.user.admin);
  const own_id = session && session.user ? session.user.id : null;

  const update = (generation, patch) => {
    if (!runs.alive || runs.generation !== generation) return;
    set_state((old) => ({ ...old, ...(typeof patch === 'function' ? patch(old) : patch) }));
  };

  const read = async () => {
    const generation = runs.generation;
    update(generation, { loading: true, list_error: '' });
    try {
      const reply = await bridge.call_api('GET', '/admin/users');
      update(generation, { accounts: Array.isArray(reply) ? reply : [], loaded: true });
    } catch (error) {
      update(generation, { list_error: `账号列表加载失败：${error_message(error)}` });
    } finally {
      update(generation, { loading: false });
    }
  };

  useEffect(() => {
    runs.generation += 1;
    set_state(empty_admin());
    if (admin) read();
  }, [session_key]);

  if (!admin) return null;

  const open_dialog = (action, account) => {
    if (account.id === own_id || state.running.includes(account.id)) return;
    const generation = runs.generation;
    update(generation, { dialog: { action, account }, password: '', confirmation: '', dialog_error: '', action_error: '' });
  };

  const close_dialog = () => {
    const generation = runs.generation;
    update(generation, { dialog: null, password: '', confirmation: '', dialog_error: '' });
  };

  const confirm = async () => {
    const { dialog, password, confirmation } = current.current;
    if (!dialog) return;
    const { action, account } = dialog;
    if (current.current.running.includes(account.id)) return;
    const generation = runs.generation;
    if (action === 'reset' && !reset_password_valid(password, confirmation)) {
      update(generation, { dialog_error: kInvalidResetPassword });
      return;
    }
    update(generation, (old) => ({ running: [...old.running, account.id], dialog_error: '', message: '', action_error: '' }));
    const path = `/admin/users/${path_segment(account.id)}`;
    const name = account.username;
    try {
      let message;
      if (action === 'reset') {
        const reply = await bridge.call_api('POST', `${path}/reset`, { password });
        if (reply && reply.password_reset === true) {
          message = `${name} 的密码已重置，旧登录和设备信任已失效。`;
        } else if (reply && typeof reply.token === 'string' && reply.token !== '') {
          update(generation, { reset_result: { username: name, token: reply.token } });
          message = `${name} 的新密码尚未设置。服务器返回了重置凭证，1 小时内有效，请让对方通过登录页的重置密码入口设置密码。旧登录已失效。`;
        } else {
          throw kResetUnconfirmed;
        }
      } else if (action === 'delete') {
        await bridge.call_api('DELETE', path);
        update(generation, (old) => ({ accounts: old.accounts.filter((entry) => entry.id !== account.id) }));
        message = `${name} 的账号及其数据已永久删除。`;
      } else {
        const enabled = action === 'enable';
        await bridge.call_api('PATCH', path, { enabled });
        update(generation, (old) => ({
          accounts: old.accounts.map((entry) => (entry.id === account.id ? { ...entry, enabled } : entry)),
        }));
        message = `${name} 已${enabled ? '启用' : '停用'}。`;
      }
      update(generation, { message, dialog: null, password: '', confirmation: '', dialog_error: '' });
    } catch (error) {
      update(generation, { dialog_error: error_message(error) });
    } finally {
      update(generation, (old) => ({ running: old.running.filter((id) => id !== account.id) }));
    }
  };

  const invite = async () => {
    if (current.current.inviting) return;
    const generation = runs.generation;
    update(generation, { inviting: true, action_error: '', message: '' });
    try {
      const reply = await bridge.call_api('POST', '/admin/invites', {});
      const token = reply && typeof reply.token === 'string' ? reply.token : '';
      update(generation, { invite: token, message: kInviteMade });
    } catch (error) {
      update(generation, { action_error: error_message(error) });
    } finally {
      update(generation, { inviting: false });
    }
  };

  const copy = async (text, done) => {
    const generation = runs.generation;
    try {
      await bridge.invoke_command('copy_value', { text });
      update(generation, { message: done, action_error: '' });
    } catch (error) {
      update(generation, { action_error: error_message(error) });
    }
  };

  const { accounts } = state;
  return (
    <section class="settings-section card account-admin">
      <div class="section-head">
        <div>
          <h3>邀请与账号</h3>
          <p class="muted">管理其他账号。停用或重置密码会使旧登录和设备信任失效。</p>
        </div>
        <button type="button" class="primary" disabled={state.inviting} onClick={invite}>
          {state.inviting ? '生成中…' : '生成邀请'}
        </button>
      </div>
      {state.invite && (
        <div class="secret-box">
          <label class="field">
            <span>邀请凭证</span>
            <input type="text" readOnly value={state.invite} />
          </label>
          <button type="button" class="secondary" onClick={() => copy(state.invite, '邀请凭证已复制。')}>
            复制邀请凭证
          </button>
          <p class="muted">7 天内有效，仅可使用一次。</p>
        </div>
      )}
      {state.reset_result && (
        <div class="secret-box">
          <p>{`${state.reset_result.username} 的重置凭证`}</p>
          <label class="field">
            <span>重置凭证</span>
            <input type="text" readOnly value={state.reset_result.token} />
          </label>
          <button type="button" class="secondary" onClick={() => copy(state.reset_result.token, '重置凭证已复制。')}>
            复制重置凭证
          </button>
          <p class="muted">1 小时内有效，请通过可信方式交给对方。</p>
        </div>
      )}
      <div class="section-head">
        <h4>账号列表</h4>
        <button type="button" class="secondary" disabled={state.loading} onClick={read}>
          {state.loading ? '加载中…' : '刷新账号'}
        </button>
      </div>
      {state.loading && !state.loaded && <p class="muted">正在加载账号…</p>}
      {state.list_error && (
        <p class="inline-error" role="alert">
          {state.list_error}
        </p>
      )}
      <ul class="account-list">
        {accounts.map((account) => {
          const own = account.id === own_id;
          const running = state.running.includes(account.id);
          const locked = is_protected(account, own_id, accounts);
          return (
            <li class="account-row" key={account.id}>
              <div class="account-row-text">
                <strong>{`${account.username}${own ? '（你）' : ''}`}</strong>
                <span class="muted">{`${account.admin ? '管理员' : '普通账号'} · ${account.enabled ? '已启用' : '已停用'}`}</span>
              </div>
              {!own && (
                <div class="account-actions" role="group" aria-label={`${account.username} 的账号操作`}>
                  <button type="button" class="secondary" disabled={running} onClick={() => open_dialog('reset', account)}>
                    重置密码
                  </button>
                  <button
                    type="button"
                    class="secondary"
                    disabled={running || (account.enabled && locked)}
                    onClick={() => open_dialog(account.enabled ? 'disable' : 'enable', account)}
                  >
                    {account.enabled ? '停用' : '启用'}
                  </button>
                  <button
                    type="button"
                    class="secondary danger-text"
                    disabled={running || locked}
                    onClick={() => open_dialog('delete', account)}
                  >
                    删除账号
                  </button>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {state.action_error && (
        <p class="inline-error" role="alert">
          {state.action_error}
        </p>
      )}
      {state.message && (
        <p class="settings-message" role="status">
          {state.message}
        </p>
      )}
      {state.dialog && (
        <AdminDialog
          dialog={state.dialog}
          running={state.running.includes(state.dialog.account.id)}
          password={state.password}
          confirmation={state.confirmation}
          error={state.dialog_error}
          on_password={(password) => set_state((old) => ({ ...old, password }))}
          on_confirmation={(confirmation) => set_state((old) => ({ ...old, confirmation }))}
          on_cancel={close_dialog}
          on_confirm={confirm}
        />
      )}
    </section>
  );
}

// ---- the page ----------------------------------------------------------------

const kSwitchDefaults = { notifications: true, shortcut_enabled: false, autostart: false };

/**
 * @param {{frame: import('./frame.js').Frame, session: object, on_sign_out: () => void}} props
 */
export function SettingsPage({ frame, session, on_sign_out }) {
  const bridge = frame.bridge;
  const host = bridge.host_mode;
  const runs = use_generation();
  const [switches, set_switches] = useState(kSwitchDefaults);
  const [usage, set_usage] = useState(null);
  const [error, set_error] = useState('');
  const [message, set_message] = useState('');
  const [pinning, set_pinning] = useState(false);

  const live = (generation) => runs.alive && runs.generation === generation;

  const read_settings = async (generation, show_failure) => {
    try {
      const settings = await bridge.invoke_command('get_settings');
      if (live(generation) && settings && typeof settings === 'object') {
        set_switches({
          notifications: settings.notifications !== false,
          shortcut_enabled: settings.shortcut_enabled === true,
          autostart: settings.autostart === true,
        });
      }
    } catch (failure) {
      if (show_failure && live(generation)) set_error(error_message(failure));
    }
  };

  useEffect(() => {
    const generation = runs.generation;
    read_settings(generation, true);
    bridge
      .call_api('GET', '/usage')
      .then((reply) => {
        if (live(generation) && reply && typeof reply === 'object') set_usage(reply);
      })
      .catch(() => {});
  }, []);

  const change = async (key, value) => {
    const generation = runs.generation;
    set_error('');
    set_message('');
    set_switches((old) => ({ ...old, [key]: value }));
    try {
      await bridge.invoke_command('set_setting', { key, value });
      if (live(generation)) set_message(kSettingSaved);
    } catch (failure) {
      if (!live(generation)) return;
      set_error(error_message(failure));
      await read_settings(generation, false);
    }
  };

  const pin = async () => {
    if (pinning) return;
    const generation = runs.generation;
    set_pinning(true);
    set_error('');
    set_message('');
    try {
      await bridge.invoke_command('pin_clipboard_shortcut');
      if (live(generation)) set_message('请在系统提示中确认添加桌面快捷方式');
    } catch (failure) {
      if (live(generation)) set_error(error_message(failure));
    } finally {
      if (live(generation)) set_pinning(false);
    }
  };

  const user = session.user;
  const account_key = `${session.server}:${user.id}`;
  // The sign-in's own key: the page never holds the session's token.
  const session_key = [session.server, user.id, frame.epoch].join('\u0000');
  return (
    <section class="page page-settings">
      <div class="settings-section card">
        <h3>这台设备</h3>
        <p class="muted">同一局域网优先直连，未找到可用设备时由服务器中转。临时内容 10 分钟后清理，点击保存后长期保留。</p>
        <Switch
          label="接收新内容通知"
          hint="点击通知，直接定位内容"
          checked={switches.notifications}
          on_change={(value) => change('notifications', value)}
        />
        {host ? (
          <>
            <p class="muted">后台接收开启后会显示系统常驻通知。</p>
            <button type="button" class="secondary" disabled={pinning} onClick={pin}>
              添加发送剪贴板快捷方式
            </button>
            <p class="muted">
              在手机桌面添加一个发送入口。复制内容后点它即可发送；不会持续监听或改写剪贴板。图片是否可发送取决于来源应用提供的内容。
            </p>
          </>
        ) : (
          <>
            <Switch
              label="快捷发送"
              hint="Ctrl + Alt + S，直接发送剪贴板"
              checked={switches.shortcut_enabled}
              on_change={(value) => change('shortcut_enabled', value)}
            />
            <Switch
              label="开机启动"
              hint="后台待命，随时发送"
              checked={switches.autostart}
              on_change={(value) => change('autostart', value)}
            />
          </>
        )}
      </div>
      <AccountDevicesSection bridge={bridge} account_key={account_key} />
      <div class="settings-section card">
        <h3>你的空间</h3>
        <p class="settings-line">{user.username}</p>
        <p class="settings-line muted">{session.server}</p>
        {usage && <p class="settings-line usage-line">{usage_text(usage)}</p>}
        <button type="button" class="secondary danger-text" onClick={on_sign_out}>
          退出登录
        </button>
      </div>
      <AccountAdminSection bridge={bridge} session={session} session_key={session_key} />
      {error && (
        <p class="inline-error" role="alert">
          {error}
        </p>
      )}
      {message && (
        <p class="settings-message" role="status">
          {message}
        </p>
      )}
    </section>
  );
}
