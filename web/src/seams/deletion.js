// Deleting one item or a whole list.
//
// Interim version: only the state the frame resets; the dialog and the
// deletion runs arrive with card order and deletion.

/** @returns {{dialog: object|null, running: object|null, line: string, token: number}} */
export function empty_deletion() {
  return { dialog: null, running: null, line: '', token: 0 };
}

/** Closes the deletion dialog and forgets the running deletion. */
export function close_deletion(app) {
  const token = app.state.deletion.token + 1;
  app.set({ deletion: { ...empty_deletion(), token } });
}
