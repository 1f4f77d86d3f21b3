// Compose box, text editor and the account's drafts.
//
// Interim version: the drafts are read at sign-in so that text written
// before a restart still counts as unsaved input when the window closes; the
// compose box, the editor and the writing of drafts arrive with compose.

export const kDraftPrefix = 'draft:';

/** @returns {{text: string, open: boolean, editing: object|null}} */
export function empty_compose() {
  return { text: '', open: false, editing: null };
}

/** The local-storage key of an account's drafts. */
export function draft_key(session) {
  return `${kDraftPrefix}${session.server}:${session.user.id}`;
}

/** Reads the account's drafts into the compose state. */
export function load_drafts(app) {
  const session = app.state.session;
  if (!session) return;
  let draft = null;
  try {
    const raw = app.env.storage ? app.env.storage.getItem(draft_key(session)) : null;
    draft = raw ? JSON.parse(raw) : null;
  } catch {
    draft = null;
  }
  const text = draft && typeof draft.compose === 'string' ? draft.compose : '';
  const editing = draft && draft.editing && typeof draft.editing === 'object' ? draft.editing : null;
  app.set({ compose: { text, open: text !== '', editing } });
}

/** Whether closing the window would lose what the user is writing. */
export function has_unsaved_input(state) {
  return state.compose.text !== '' || state.compose.editing !== null;
}
