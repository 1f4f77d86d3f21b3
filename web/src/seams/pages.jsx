// The pages of the workspace.
//
// Interim versions: each page shows its frame. The settings page holds the
// sign-out button; the devices, folders and shares pages are empty frames
// until their own content arrives.

/** Stays mounted; hidden while another page is shown. */
export function DevicesPage({ hidden }) {
  return <section class="page page-devices" hidden={hidden} />;
}

export function FoldersPage() {
  return <section class="page page-folders" />;
}

export function SharesPage() {
  return <section class="page page-shares" />;
}

export function SettingsPage({ session, on_sign_out }) {
  return (
    <section class="page page-settings">
      <div class="settings-section card">
        <h3>你的空间</h3>
        <p class="settings-line">{session.user.username}</p>
        <p class="settings-line muted">{session.server}</p>
        <button type="button" class="secondary danger-text" onClick={on_sign_out}>
          退出登录
        </button>
      </div>
    </section>
  );
}
